#pragma once
// Masking of secrets in texts bound for the log: passwords travel in query
// strings and form bodies (pass=...), authhashes and keys in form fields and
// XML elements. Debug and error lines quote such texts; the values must not
// reach the log file.
#include <string>

// Every value of the form field `name` ("name=" at the start, or after '&',
// '?', a blank or a line end, up to the next '&', blank or line end) becomes
// "****".
void maskFormFields(std::string &text, const std::string &name);

// The text of every <name>...</name> element becomes "****".
void maskXmlElements(std::string &text, const std::string &name);
