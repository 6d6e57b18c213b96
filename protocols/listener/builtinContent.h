#pragma once
// The contents the server answers with when no file of its own is
// configured: the robots text, the icon and the two style sheets of the HTML
// pages. All are constant after their first use, so any thread may read them.
#include "platform/utf8.h"

namespace builtinContent {

// "User-agent:*\r\nDisallow:/": keeps crawlers off every page.
const uniString::utf8 &robotsTxt();
// A 16 x 16 icon with a 256-colour palette in the ICO format.
const uniString::utf8 &favicon();
// The light sheet "v2" (the default of admincssfile) and the dark sheet "v1".
// Both define the classes the public and the administration pages use.
const uniString::utf8 &styleSheetV2();
const uniString::utf8 &styleSheetV1();

} // namespace builtinContent
