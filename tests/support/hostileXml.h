#pragma once
// Documents a hostile peer sends: entities that nest, so that a reference of
// a few bytes stands for megabytes of text.
#include <string>

namespace testSupport {

// "<!DOCTYPE root [...]>" declaring e0 (100 bytes of x) and e1 to e<depth>,
// each made of fanOut references to the one before, then a comment of
// `padding` bytes, which keeps the expansion's ratio to the document low.
// "&e<depth>;" then stands for 100 * fanOut^depth bytes.
inline std::string nestedEntityDoctype(const std::string &root, int depth, int fanOut, size_t padding = 0)
{
    std::string doctype = "<!DOCTYPE " + root + " [<!ENTITY e0 \"" + std::string(100, 'x') + "\">";
    for (int i = 1; i <= depth; ++i) {
        doctype += "\n<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < fanOut; ++k)
            doctype += "&e" + std::to_string(i - 1) + ";";
        doctype += "\">";
    }
    return doctype + "]>\n<!--" + std::string(padding, 'p') + "-->\n";
}

inline std::string entityReference(int depth)
{
    return "&e" + std::to_string(depth) + ";";
}

} // namespace testSupport
