// Parsers of geometry, decimal and colour arguments. See arguments.h.
#include "arguments.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "host.h"

namespace bbimg {

namespace {

// Turns command-line texts for sizes, decimal numbers and colours into checked values, and later a
// parsed size into target sides. SizeOrScale picks one of two option texts and passes it to
// Geometry::Parse, which reads digits through Side and reports bad text through BadGeometry. The
// parsed Geometry holds what was asked for; For combines it with the source sides once they are
// known, and Rounded gives each computed side. ParseDecimal and Colour::Parse work on their own
// and share no state with the geometry code.
constexpr const char* kGeometryForms = "W, xH, WxH (fit inside), WxH! (exactly) or N%";

// Does not return, so Parse can call it as a plain statement and take the tested condition as
// settled afterwards.
[[noreturn]] void BadGeometry(const std::string& option, const std::string& text, const std::string& why)
{
    throw UsageError(option + " \"" + text + "\": " + why + " (expected " + kGeometryForms + ", e.g. 800x600)");
}

// Reads an unsigned side from text[pos..]; returns false when there are no digits.
bool Side(const std::string& text, size_t& pos, unsigned long long& value)
{
    size_t start = pos;
    value = 0;
    while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        // Once past 32 bits the value is pinned to 4294967296, so however many digits follow, the
        // 64-bit product cannot overflow and the value stays too large for the caller's check.
        if (value > 0xFFFFFFFFull)
            value = 0x100000000ull;  // too large; reported by the caller
        ++pos;
    }
    return pos > start;
}

// Rounds half up with a floor of 1, so a strong reduction still leaves a pixel: 0.3 gives 0 after
// floor and becomes 1.
unsigned Rounded(double value)
{
    double r = std::floor(value + 0.5);
    // Tested before the cast, because converting a double outside the range of unsigned is
    // undefined.
    if (r > 4294967295.0)
        throw Failure("the size " + std::to_string(r) + " does not fit 32 bits");
    return r < 1 ? 1u : static_cast<unsigned>(r);
}

}  // namespace

const char* const kGeometryHelp =
    "Target size: W (width, keeping the aspect), xH (height, keeping the aspect), WxH (the largest size "
    "inside, keeping the aspect), WxH! (exactly) or N%";

Geometry SizeOrScale(const std::string& size, const std::string& scale, const std::string& command)
{
    // Equal emptiness means both options were given or neither, and both cases are refused.
    if (size.empty() == scale.empty())
        throw UsageError(command + " needs --size GEOMETRY or --scale PCT");
    if (!size.empty())
        return Geometry::Parse(size, "--size");
    // scale is not empty here, so back() is valid; "50" and "50%" both reach Parse as "50%".
    return Geometry::Parse(scale.back() == '%' ? scale : scale + "%", "--scale");
}

Geometry Geometry::Parse(const std::string& text, const std::string& option)
{
    Geometry g;
    g.text = text;
    if (text.empty())
        BadGeometry(option, text, "it is empty");
    if (text.back() == '%') {
        std::string number = text.substr(0, text.size() - 1);
        // strtod would also take signs, exponents, hexadecimal and "inf"; letting through digits
        // and points alone keeps those out.
        for (char c : number)
            if (!isdigit(static_cast<unsigned char>(c)) && c != '.')
                BadGeometry(option, text, "a percentage is a plain number before %");
        char* end = nullptr;
        double value = strtod(number.c_str(), &end);
        // Catches what the character test lets through: "%" leaves no number, "." converts
        // nothing, and "1.2.3" stops at the second point.
        if (number.empty() || *end || number.find('.') != number.rfind('.'))
            BadGeometry(option, text, "a percentage is a plain number before %");
        if (!(value > 0) || value > 1e6)
            BadGeometry(option, text, "the percentage must be above 0 and at most 1000000");
        g.kind = Kind::Percent;
        g.percent = value;
        return g;
    }
    size_t pos = 0;
    unsigned long long w = 0, h = 0;
    // The text is read left to right as an optional width, an optional x with its height, and an
    // optional "!". For "800x600!" pos goes from 3 after the width to 7 after the height and 8 at
    // the end.
    bool hasWidth = Side(text, pos, w);
    bool hasX = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
    bool hasHeight = false;
    if (hasX) {
        ++pos;
        hasHeight = Side(text, pos, h);
        if (!hasHeight)
            BadGeometry(option, text, "no height after the x");
    }
    bool exact = pos < text.size() && text[pos] == '!';
    if (exact)
        ++pos;
    if (!hasWidth && !hasX)
        BadGeometry(option, text, "it does not start with a width or x");
    if (pos != text.size())
        BadGeometry(option, text, "unexpected \"" + text.substr(pos) + "\"");
    // The has flags tell a side given as 0 from a side left out, which is also 0 in w or h.
    if ((hasWidth && w == 0) || (hasHeight && h == 0))
        BadGeometry(option, text, "a side must be at least 1 pixel");
    if (w > 0xFFFFFFFFull || h > 0xFFFFFFFFull)
        BadGeometry(option, text, "a side must be at most 4294967295 pixels");
    if (exact && !(hasWidth && hasHeight))
        BadGeometry(option, text, "! needs both a width and a height");
    g.width = static_cast<unsigned>(w);
    g.height = static_cast<unsigned>(h);
    // Exact is known to have both sides by now; otherwise "800" gives Width, "x600" Height and
    // "800x600" Fit. A missing side is stored as 0, and For does not read it for that kind.
    g.kind = exact ? Kind::Exact : !hasHeight ? Kind::Width : !hasWidth ? Kind::Height : Kind::Fit;
    return g;
}

Geometry Geometry::Exactly(unsigned width, unsigned height)
{
    Geometry g;
    g.kind = Kind::Exact;
    g.width = width;
    g.height = height;
    g.text = std::to_string(width) + "x" + std::to_string(height) + "!";
    return g;
}

void Geometry::For(unsigned sourceWidth, unsigned sourceHeight, unsigned& w, unsigned& h) const
{
    // A double holds any 32-bit side exactly and keeps the divisions below fractional. The source
    // sides are divisors, so they must not be 0.
    const double sw = sourceWidth, sh = sourceHeight;
    double scale = 1;
    switch (kind) {
    case Kind::Exact:
        w = width;
        h = height;
        return;
    case Kind::Percent:
        w = Rounded(sw * percent / 100.0);
        h = Rounded(sh * percent / 100.0);
        return;
    case Kind::Width:
        w = width;
        h = Rounded(sh * width / sw);
        return;
    case Kind::Height:
        w = Rounded(sw * height / sh);
        h = height;
        return;
    case Kind::Fit:
        // The smaller ratio wins, so neither side exceeds its limit: 1600x900 into 800x600 has
        // ratios 0.5 and 0.667, giving 800x450. A source smaller than the box is enlarged.
        scale = std::min(width / sw, height / sh);
        // The side that decides the scale keeps its value exactly.
        w = width / sw <= height / sh ? width : Rounded(sw * scale);
        h = width / sw <= height / sh ? Rounded(sh * scale) : height;
        return;
    }
}

double ParseDecimal(const std::string& text, const std::string& what)
{
    // The syntax is checked by hand first, and strtod runs only when the scan has used up the
    // whole text.
    size_t pos = 0, digits = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        ++pos;
    while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos])))
        ++pos, ++digits;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos])))
            ++pos, ++digits;
    }
    if (digits && pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        size_t mark = ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
            ++pos;
        size_t start = pos;
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos])))
            ++pos;
        if (pos == start)
            pos = mark - 1;  // "1e" is not a number
    }
    // NAN marks bad syntax, so the one isfinite test refuses both that and a number too large for
    // a double, such as "1e999".
    double value = digits && pos == text.size() ? strtod(text.c_str(), nullptr) : NAN;
    if (!std::isfinite(value))
        throw UsageError(what + " \"" + text + "\" is not a plain decimal number");
    return value;
}

Colour Colour::Parse(const std::string& text)
{
    struct Named {
        const char* name;
        Colour colour;
    };
    static const Named kNames[] = {
        {"white", {255, 255, 255}}, {"black", {0, 0, 0}},     {"gray", {128, 128, 128}},
        {"grey", {128, 128, 128}},  {"red", {255, 0, 0}},     {"green", {0, 128, 0}},
        {"lime", {0, 255, 0}},      {"blue", {0, 0, 255}},    {"yellow", {255, 255, 0}},
        {"cyan", {0, 255, 255}},    {"magenta", {255, 0, 255}},
    };
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const Named& n : kNames)
        if (lower == n.name)
            return n.colour;
    auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
    bool digitsOk = lower.size() > 1 && lower[0] == '#';
    for (size_t i = 1; digitsOk && i < lower.size(); ++i)
        digitsOk = hex(lower[i]);
    // Other lengths, such as "#12345", fall through to the error even when all their digits are
    // valid.
    if (digitsOk && (lower.size() == 4 || lower.size() == 7)) {
        auto value = [&](size_t at, size_t len) {
            unsigned v = static_cast<unsigned>(strtoul(lower.substr(at, len).c_str(), nullptr, 16));
            return static_cast<uint8_t>(len == 1 ? v * 17 : v);
        };
        // A single digit stands for itself doubled, hence the factor 17 above: "3" gives 51, the
        // same as "33".
        size_t len = lower.size() == 4 ? 1 : 2;
        return Colour{value(1, len), value(1 + len, len), value(1 + 2 * len, len)};
    }
    throw UsageError("--background \"" + text +
                     "\" is not a colour (a name such as white, black, gray, red, or #RGB / #RRGGBB)");
}

uint8_t Colour::Grey() const
{
    // The weights add up to 1000 and the 500 rounds to nearest: white gives 255500 / 1000 = 255,
    // pure red 76745 / 1000 = 76.
    return static_cast<uint8_t>((299 * red + 587 * green + 114 * blue + 500) / 1000);
}

}  // namespace bbimg
