/*
 * Supplies a robots text, two style sheets and an icon from memory. The texts are plain literals,
 * while the icon is assembled byte by byte from a picture drawn in characters. Each accessor
 * builds its value on the first call and returns a reference to that same static object
 * afterwards; C++ runs such an initialisation once even when threads race for it. Compile-time
 * checks pin the sizes, so editing a text or the icon's layout means updating the expected number
 * too.
 */
#include "protocols/listener/builtinContent.h"

#include <array>
#include <cstdint>

using uniString::utf8;

namespace {

// Asks every crawler to stay out of the whole site. The lines are parted by CR LF and the last one
// has no line end.
constexpr char robotsText[] = "User-agent:*\r\nDisallow:/";

// The adjacent literals join into one string, so each rule carries its own newline.
constexpr char sheetV2[] =
    "body,td,.default{color:#636363;font-family:arial,helvetica;font-size:9pt}\n"
    "a{color:#2762AE;text-decoration:none}\n"
    "a:hover{text-decoration:underline}\n"
    ".logo{color:#DEAC2F;font-weight:bold;font-size:25pt;letter-spacing:-2.5px}\n"
    ".thr{color:#DEAC2F;background-color:#4C4C4C;font-weight:bold}\n"
    ".tsp,.tnl{background-color:#F0F0F0;border:1px solid #CCCCCC}\n"
    ".inp,input,select,textarea{background-color:#F0F0F0;border:1px solid #CCCCCC;color:#636363}\n"
    ".submit{color:#FFFFFF;background-color:#2350A5;border:1px solid #2350A5}\n"
    ".sd{font-size:8pt;color:#999}\n"
    ".st{font-weight:bold}\n"
    ".ent{text-align:right}\n"
    ".tll{text-align:left;vertical-align:top}\n"
    ".ltv{font-family:courier,monospace;font-size:8pt}\n";

// Styles the same selectors as sheetV2 except .submit, which has no rule here.
constexpr char sheetV1[] =
    "body,td,.default{color:#eeeeee;background-color:#000000;font-family:arial,helvetica;font-size:9pt}\n"
    "a{color:blue;text-decoration:none}\n"
    "a:hover{text-decoration:underline}\n"
    ".logo{color:#F00;font-weight:bold;font-size:25pt;letter-spacing:-2.5px}\n"
    ".thr{color:white;background-color:#000025;font-weight:bold}\n"
    ".tsp,.tnl{background-color:#DDDDDD}\n"
    ".inp,input,select,textarea{background-color:#000080;color:white}\n"
    ".sd{font-size:8pt}\n"
    ".st{font-weight:bold;color:white}\n"
    ".ent{font-weight:bold;text-align:right}\n"
    ".tll{text-align:left;vertical-align:top}\n"
    ".ltv{font-family:courier;font-size:8pt}\n";

// sizeof counts the closing zero byte, hence the minus one: 12 + 2 + 10 = 24 here.
static_assert(sizeof(robotsText) - 1 == 24);
static_assert(sizeof(sheetV2) - 1 == 676);
static_assert(sizeof(sheetV1) - 1 == 576);

// ---- The icon: one 8-bit image, stored as ICO directory, bitmap header,
// palette, colour rows (bottom row first) and the transparency mask.
constexpr int iconSide = 16;
constexpr int paletteEntries = 256;
// Six bytes of directory head and sixteen for its one entry; the sum is also the offset at which
// the bitmap starts.
constexpr size_t directoryBytes = 6 + 16;
constexpr size_t headerBytes = 40;
constexpr size_t paletteBytes = paletteEntries * 4;
constexpr size_t pixelBytes = iconSide * iconSide;
constexpr size_t maskRowBytes = 4;   // 16 bits, padded to 32
constexpr size_t maskBytes = maskRowBytes * iconSide;
// 22 + 40 + 1024 + 256 + 64 = 1406.
constexpr size_t iconBytes = directoryBytes + headerBytes + paletteBytes + pixelBytes + maskBytes;
static_assert(iconBytes == 1406);

// The picture, top row first: a gold disc ('o') with a dark T ('T'); '.' is
// transparent.
constexpr std::array<const char *, iconSide> picture = {
    "................",
    ".....oooooo.....",
    "...oooooooooo...",
    "..oooooooooooo..",
    ".ooTTTTTTTTTToo.",
    ".ooTTTTTTTTTToo.",
    "oooooooTTooooooo",
    "oooooooTTooooooo",
    "oooooooTTooooooo",
    "oooooooTTooooooo",
    ".ooooooTToooooo.",
    ".ooooooTToooooo.",
    "..oooooTTooooo..",
    "...oooooooooo...",
    ".....oooooo.....",
    "................",
};

// These are palette indices, so they must keep the order in which buildIcon writes its first three
// colours.
enum : uint8_t { clear = 0, gold = 1, dark = 2 };

// Low byte first, as the ICO and bitmap formats require: 1406 is 0x057E and goes out as 7E 05.
void put16(utf8 &out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void put32(utf8 &out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value & 0xFFFF));
    put16(out, static_cast<uint16_t>(value >> 16));
}

void putColour(utf8 &out, uint8_t red, uint8_t green, uint8_t blue)
{
    // Palette entries are blue, green, red, reserved.
    out.push_back(blue);
    out.push_back(green);
    out.push_back(red);
    out.push_back(0);
}

// Row 0 is the top of the picture. Both arguments must be below iconSide; nothing checks them.
uint8_t colourAt(int row, int column)
{
    switch (picture[row][column]) {
    case 'o': return gold;
    case 'T': return dark;
    default: return clear;
    }
}

// The formats find fields by position, so the order and width of every write matter.
utf8 buildIcon()
{
    utf8 icon;
    icon.reserve(iconBytes);
    // Directory: reserved, type 1 (icon), one image; then its entry.
    put16(icon, 0);
    put16(icon, 1);
    put16(icon, 1);
    icon.push_back(iconSide);
    icon.push_back(iconSide);
    icon.push_back(0);   // 256 colours are written as 0
    icon.push_back(0);
    put16(icon, 1);      // planes
    put16(icon, 8);      // bits per pixel
    // The entry gives the bitmap's length, 1406 - 22 = 1384, and then its offset, 22.
    put32(icon, static_cast<uint32_t>(iconBytes - directoryBytes));
    put32(icon, static_cast<uint32_t>(directoryBytes));
    // Bitmap header; the height counts the colour rows and the mask rows.
    put32(icon, headerBytes);
    put32(icon, iconSide);
    put32(icon, iconSide * 2);
    put16(icon, 1);
    put16(icon, 8);
    put32(icon, 0);      // no compression
    // Colour rows and mask together: 256 + 64 = 320 bytes.
    put32(icon, static_cast<uint32_t>(pixelBytes + maskBytes));
    // Four zero fields of four bytes bring the header to its 40 bytes.
    for (int unused = 0; unused < 4; ++unused)
        put32(icon, 0);
    // Entry 0 is black because transparent pixels use it: where the mask is set, black leaves the
    // background unchanged.
    putColour(icon, 0, 0, 0);
    putColour(icon, 0xDE, 0xAC, 0x2F);
    putColour(icon, 0x4C, 0x4C, 0x4C);
    // The remaining 253 entries are filler; without them the pixel rows would start too early.
    for (int entry = 3; entry < paletteEntries; ++entry)
        putColour(icon, 0, 0, 0);
    for (int row = iconSide - 1; row >= 0; --row)
        for (int column = 0; column < iconSide; ++column)
            icon.push_back(colourAt(row, column));
    for (int row = iconSide - 1; row >= 0; --row) {
        uint32_t bits = 0;   // a set bit is a transparent pixel, leftmost first
        // Column 0 sets 0x8000 and column 15 sets 0x0001. Row 1, with five clear pixels at each
        // end, gives 0xF81F.
        for (int column = 0; column < iconSide; ++column)
            if (colourAt(row, column) == clear)
                bits |= 0x8000u >> column;
        icon.push_back(static_cast<unsigned char>(bits >> 8));
        icon.push_back(static_cast<unsigned char>(bits & 0xFF));
        // Two zero bytes pad the mask row to maskRowBytes.
        icon.push_back(0);
        icon.push_back(0);
    }
    return icon;
}

} // namespace

namespace builtinContent {

const utf8 &robotsTxt()
{
    static const utf8 text(robotsText);
    return text;
}

const utf8 &favicon()
{
    // The icon is assembled only on the first call.
    static const utf8 icon = buildIcon();
    return icon;
}

const utf8 &styleSheetV2()
{
    static const utf8 sheet(sheetV2);
    return sheet;
}

const utf8 &styleSheetV1()
{
    static const utf8 sheet(sheetV1);
    return sheet;
}

} // namespace builtinContent
