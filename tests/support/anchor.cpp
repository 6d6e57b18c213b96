// Defines one zero-initialised global integer with external linkage, and nothing else.
int tw_test_support_anchor = 0;
