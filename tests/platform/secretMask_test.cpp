/*
 * Checks in-place masking, where secret values in form fields and XML elements become four
 * asterisks. A field value ends at an ampersand, a space or a line end, and an element without its
 * closing tag stays unchanged.
 */
#include "platform/secretMask.h"

#include <gtest/gtest.h>

TEST(SecretMask, FormFieldValuesAreMaskedWhereverTheFieldStarts)
{
    // In "bypass=a" the name only ends in "pass", so it is kept; an empty value is masked too.
    const struct { const char *text, *name, *masked; } cases[] = {
        {"pass=a&mode=b", "pass", "pass=****&mode=b"},
        {"/admin.cgi?mode=b&pass=a b", "pass", "/admin.cgi?mode=b&pass=**** b"},
        {"x?pass=a\r\nk=z", "k", "x?pass=a\r\nk=****"},
        {"bypass=a&pass=", "pass", "bypass=a&pass=****"},
        {"no field here", "pass", "no field here"},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        maskFormFields(text, c.name);
        EXPECT_EQ(text, c.masked) << c.text;
    }
}

TEST(SecretMask, XmlElementTextIsMaskedAndAnOpenElementIsLeft)
{
    std::string text = "<a><authhash>s1</authhash><authhash>s2</authhash><authhash>open";
    maskXmlElements(text, "authhash");
    EXPECT_EQ(text, "<a><authhash>****</authhash><authhash>****</authhash><authhash>open");
}
