// `bbimg demo [DIR]`: the main job on a built-in picture.
//
// Makes a deterministic photo-like RGB picture in a store-mode image band
// by band, reads it back through the grey and colour views, runs every
// operation this build has on a store-mode and an in-memory copy (checking
// that both give the same bytes where the operation is deterministic),
// hands an image to a second process and back, and writes the results as
// PNG files with an index.html contact sheet and a contact.png grid.
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "commands.h"
#include "demo.h"
#include "font.h"
#include "imageio.h"
#include "ops.h"
#include "single.h"

// Passed to posix_spawn so that the second bbimg runs with this process's environment. POSIX
// leaves the declaration to the program.
extern char** environ;

namespace bbimg {

// ---------------- the built-in picture ----------------

namespace {

// Mixes a lattice point or pixel into 32 bits. Unsigned arithmetic wraps the same way everywhere,
// so the picture does not depend on a random source. The shifts fold high bits into the low ones,
// which matters because the callers mask off only the low 4, 10 or 16 bits.
uint32_t Hash(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u;
    h ^= h >> 13;
    h *= 0x85ebca6bu;
    h ^= h >> 16;
    return h;
}

// Smooth value noise in [0, 1) with a lattice of `cell` pixels.
double Noise(double x, double y, double cell)
{
    double fx = x / cell, fy = y / cell;
    // Going through int64_t matters for negative coordinates, since converting a negative double
    // straight to unsigned is undefined. This way cell -1 becomes 4294967295 and ix + 1 wraps to
    // 0, the correct neighbour.
    auto ix = static_cast<uint32_t>(static_cast<int64_t>(std::floor(fx)));
    auto iy = static_cast<uint32_t>(static_cast<int64_t>(std::floor(fy)));
    double tx = fx - std::floor(fx), ty = fy - std::floor(fy);
    // Eases the position inside the cell so that the slope is zero at both lattice lines and no
    // creases show there. For example, 0.25 becomes 0.0625 * 2.5 = 0.15625, while 0 and 1 stay
    // put.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    auto v = [](uint32_t a, uint32_t b) { return (Hash(a, b) & 0xFFFF) / 65536.0; };
    double top = v(ix, iy) * (1 - tx) + v(ix + 1, iy) * tx;
    double bottom = v(ix, iy + 1) * (1 - tx) + v(ix + 1, iy + 1) * tx;
    return top * (1 - ty) + bottom * ty;
}

// Clamps before the cast, as converting an out-of-range double is undefined. Adding 0.5 rounds to
// nearest: 127.5 gives 128, and 255.5 still truncates to 255.
unsigned char Clamp8(double v)
{
    return static_cast<unsigned char>(std::clamp(v, 0.0, 255.0) + 0.5);
}

}  // namespace

// Computes one pixel from the picture size and its position alone. Demo::Run relies on that: it
// calls this again to check what the store gives back, so any state or clock used here would break
// the comparison. The layout scales with the size, while noise cells, squares and fence posts are
// measured in pixels.
void DemoPixel(unsigned width, unsigned height, unsigned x, unsigned y, unsigned char rgb[3])
{
    const double W = width, H = height, fx = x, fy = y;
    double r, g, b;
    // Test card in the lower right: sharp edges and fine detail.
    const double cardX = W * 0.62, cardY = H * 0.58, cardW = W * 0.34, cardH = H * 0.38;
    // At 3000x2000 the card covers x from 1860 to 2880 and y from 1160 to 1920. It is drawn first
    // and each branch returns, so the scenery's grain never touches it.
    if (fx >= cardX && fx < cardX + cardW && fy >= cardY && fy < cardY + cardH) {
        double u = (fx - cardX) / cardW, v = (fy - cardY) / cardH;
        if (u < 0.02 || u > 0.98 || v < 0.03 || v > 0.97) {  // black frame
            rgb[0] = rgb[1] = rgb[2] = 10;
            return;
        }
        if (v < 0.25) {  // colour bars
            static const unsigned char bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                                     {235, 16, 235}, {235, 16, 16}, {16, 16, 235}, {16, 16, 16}};
            // Spreads the width inside the frame over eight bars: u = 0.02 gives bar 0 and u = 0.5
            // gives bar 4. At u = 0.98 the formula reaches 8, which min() brings back to the last
            // bar.
            int k = std::min(7, static_cast<int>((u - 0.02) / 0.96 * 8));
            memcpy(rgb, bars[k], 3);
            return;
        }
        if (u < 0.5) {  // checkerboard of 16-pixel squares, then a grey ramp
            if (v < 0.62) {
                // Uses picture coordinates, not card coordinates, so squares stay exactly 16
                // pixels wide at every size but may be cut off at the card's edges.
                bool on = ((x / 16) + (y / 16)) % 2 == 0;
                rgb[0] = rgb[1] = rgb[2] = on ? 245 : 20;
            } else {
                unsigned char level = Clamp8((u - 0.02) / 0.48 * 255);
                rgb[0] = rgb[1] = rgb[2] = level;
            }
            return;
        }
        // Zone plate: rings whose frequency rises outwards (shows aliasing).
        double cx = cardX + cardW * 0.75, cy = cardY + cardH * 0.62;
        double d2 = (fx - cx) * (fx - cx) + (fy - cy) * (fy - cy);
        double k = 3.14159265358979 / (cardW * 0.9);
        // The phase grows with the square of the distance, so the rings get steadily closer
        // together. The cosine is mapped from -1..1 to 0..255.
        unsigned char level = Clamp8(127.5 + 127.5 * std::cos(k * d2 / 8));
        rgb[0] = rgb[1] = rgb[2] = level;
        return;
    }

    // Sky, sun, mountains, meadow and a lake.
    double ridge = H * (0.42 + 0.07 * std::sin(fx * 0.0031) + 0.035 * std::sin(fx * 0.011 + 1.3) +
                        0.012 * std::sin(fx * 0.043 + 0.4));
    // The ridge lies between about 0.30 H and 0.54 H and the meadow line between 0.58 H and 0.62
    // H, so the mountains always have some height and H - meadow below stays positive.
    double meadow = H * (0.60 + 0.02 * std::sin(fx * 0.0023 + 2.0));
    double lakeTop = H * 0.74, lakeBottom = H * 0.88;
    double skyY = fy;
    bool lake = fy >= lakeTop && fy < lakeBottom && fx < W * 0.58;
    if (lake) {
        // Mirror the scene above the shore, with ripples.
        skyY = lakeTop - (fy - lakeTop) * 2.2 + 3 * std::sin(fy * 0.35 + fx * 0.01);
    }
    if (skyY < ridge) {
        double t = std::clamp(skyY / std::max(ridge, 1.0), 0.0, 1.0);
        r = 40 + 170 * t;
        g = 80 + 145 * t;
        b = 160 + 85 * t;
        double sx = W * 0.78, sy = H * 0.16, sr = W * 0.045;
        double d = std::sqrt((fx - sx) * (fx - sx) + (skyY - sy) * (skyY - sy));
        if (d < sr) {
            r = 255, g = 240, b = 190;
        } else {
            // The glow is 1 at the sun's rim and falls to 1/e at 0.06 W beyond it, 180 pixels for
            // a width of 3000. Starting from full strength at the rim avoids a dark ring around
            // the disc.
            double glow = std::exp(-(d - sr) / (W * 0.06));
            r += (255 - r) * glow * 0.8;
            g += (235 - g) * glow * 0.7;
            b += (180 - b) * glow * 0.4;
        }
        // Stretching y by 2.5 makes the clouds wider than they are tall. The weights add up to 1,
        // so the sum stays in the noise's own range.
        double cloud = Noise(fx, skyY * 2.5, 180) * 0.6 + Noise(fx, skyY * 2.5, 45) * 0.4;
        if (cloud > 0.62) {
            // Fades clouds in instead of cutting them out: at 0.62 nothing is blended, at 0.745
            // half, and from 0.87 on the full cloud colour.
            double c = std::min(1.0, (cloud - 0.62) * 4);
            r += (250 - r) * c, g += (250 - g) * c, b += (252 - b) * c;
        }
    } else if (skyY < meadow) {
        double rock = Noise(fx, skyY, 60) * 0.6 + Noise(fx, skyY, 9) * 0.4;
        // The snow line is ragged: its depth below the ridge varies from 0.0175 H to 0.0525 H, or
        // 35 to 105 rows at H = 2000. Fixing the noise's y at 0 makes the depth depend on the
        // column only.
        double snow = skyY < ridge + H * 0.035 * (0.5 + Noise(fx, 0, 40)) ? 1 : 0;
        r = 70 + 60 * rock, g = 78 + 55 * rock, b = 92 + 50 * rock;
        if (snow > 0)
            r = 235, g = 238, b = 245;
    } else {
        double grass = Noise(fx, skyY, 30) * 0.5 + Noise(fx, skyY, 4) * 0.5;
        double depth = std::clamp((skyY - meadow) / (H - meadow), 0.0, 1.0);
        r = 60 + 50 * grass + 30 * depth;
        g = 110 + 70 * grass - 20 * depth;
        b = 40 + 25 * grass;
        // Flowers: small sharp dots.
        if ((Hash(x / 7, y / 7) & 0x3FF) < 6)
            r = 230, g = 60, b = 90;
    }
    // Darkens the reflection and shifts it towards blue, after the scenery has set its colour.
    if (lake) {
        r = r * 0.75 + 10, g = g * 0.8 + 20, b = b * 0.85 + 35;
    }
    // A fence of thin posts along the meadow: sharp vertical edges.
    if (fy > meadow + H * 0.05 && fy < meadow + H * 0.11 && !lake && (x % 97) < 4) {
        r = 90, g = 60, b = 35;
    }
    // The cast to int comes before the subtraction, because unsigned 0 - 8 would wrap to a huge
    // value. The grain runs from -4.8 to 4.2 and is the same for all three channels, so it changes
    // brightness rather than hue.
    double grain = (static_cast<int>(Hash(x, y) & 15) - 8) * 0.6;
    rgb[0] = Clamp8(r + grain);
    rgb[1] = Clamp8(g + grain);
    rgb[2] = Clamp8(b + grain);
}

// Fills the picture one band at a time, so only kBandRows rows are locked at once, whatever the
// height. `inMemory` chooses between the in-memory and the store mode.
Image MakeDemoPicture(unsigned width, unsigned height, bool inMemory)
{
    // Rows are exactly width * 3 bytes, without padding; the pixel offset in the loop below
    // depends on it.
    Image image = NewImage(width, height, width * 3, RGB, 300, 0, nullptr, inMemory);
    for (unsigned y = 0; y < height; y += kBandRows) {
        // The last band is shorter when the height is not a multiple of kBandRows.
        unsigned n = std::min(kBandRows, height - y);
        unsigned char* rows = image->Lock(y, n);
        if (!rows)
            throw Failure("cannot lock rows of the demo picture");
        for (unsigned i = 0; i < n; ++i)
            for (unsigned x = 0; x < width; ++x)
                DemoPixel(width, height, x, y + i, rows + (static_cast<size_t>(i) * width + x) * 3);
        image->Unlock(rows);
        // Checked between bands, when no rows are locked.
        ThrowIfCancelled();
    }
    return image;
}

// ---------------- helpers ----------------

Image CopyImage(const BitmapBuffer& source, bool inMemory)
{
    const kro_palette& palette = source.Palette();
    // Giving the copy the source's bytes per row lets each band be copied with a single memcpy,
    // padding included.
    Image copy = NewImage(source.Width(), source.Height(), source.BytesPerRow(), source.Format(),
                          source.Resolution(), source.ColorCount(), &palette, inMemory);
    size_t bpr = source.BytesPerRow();
    for (unsigned y = 0; y < source.Height(); y += kBandRows) {
        unsigned n = std::min(kBandRows, source.Height() - y);
        const unsigned char* from = source.Lock(y, n);
        unsigned char* to = copy->Lock(y, n);
        if (!from || !to) {
            // Either lock may have succeeded alone, so the one that did is released before
            // throwing.
            if (from)
                source.Unlock(from);
            if (to)
                copy->Unlock(to);
            throw Failure("cannot copy an image (see the error above)");
        }
        memcpy(to, from, n * bpr);
        copy->Unlock(to);
        source.Unlock(from);
    }
    return copy;
}

// Same geometry, format and bytes (the raw rows, band by band)?
bool SameImage(const BitmapBuffer& a, const BitmapBuffer& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.Format() != b.Format() ||
        a.BytesPerRow() != b.BytesPerRow())
        return false;
    size_t bpr = a.BytesPerRow();
    // Both images are locked over the same rows. A failed lock counts as a difference, and
    // whatever was locked is released before the early return. Resolution and palette are not
    // compared.
    for (unsigned y = 0; y < a.Height(); y += kBandRows) {
        unsigned n = std::min(kBandRows, a.Height() - y);
        const unsigned char* pa = a.Lock(y, n);
        const unsigned char* pb = b.Lock(y, n);
        bool same = pa && pb && memcmp(pa, pb, n * bpr) == 0;
        if (pa)
            a.Unlock(pa);
        if (pb)
            b.Unlock(pb);
        if (!same)
            return false;
    }
    return true;
}

namespace {

// Bytes in the band files of this process's stores ("krot_<pid>_...").
unsigned long long StoreBytesOnDisk()
{
    std::string folder = TempFolder();
    // The underscore after the process id keeps process 12 from counting the folders of process
    // 123.
    std::string prefix = "krot_" + std::to_string(getpid()) + "_";
    unsigned long long total = 0;
    DIR* dir = opendir(folder.c_str());
    // An unreadable folder counts as 0 bytes rather than an error, as the figure is only reported.
    if (!dir)
        return 0;
    while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        std::string path = folder + "/" + entry->d_name;
        DIR* store = opendir(path.c_str());
        if (!store)
            continue;
        while (dirent* band = readdir(store)) {
            struct stat st {};
            // lstat does not follow symbolic links, so only regular files lying directly in the
            // store folder are counted.
            if (band->d_name[0] != '.' && lstat((path + "/" + band->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                total += static_cast<unsigned long long>(st.st_size);
        }
        closedir(store);
    }
    closedir(dir);
    return total;
}

// A thumbnail by box averaging the colour view, band by band.
struct Thumb {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

// Adds up every source pixel in the thumbnail cell it falls into, then divides by the count. Only
// the sums stay in memory, so a store-mode image is read band by band whatever its size.
Thumb MakeThumb(const BitmapBuffer& image, int maxWidth, int maxHeight)
{
    Thumb t;
    unsigned W = image.Width(), H = image.Height();
    if (W == 0 || H == 0)
        return t;
    // The 1.0 keeps small images from being enlarged. For a 1500x2000 image and a 300x200 box, the
    // scale is min(1, 0.2, 0.1) = 0.1, which gives 150x200.
    double scale = std::min({1.0, static_cast<double>(maxWidth) / W, static_cast<double>(maxHeight) / H});
    t.width = std::max(1, static_cast<int>(W * scale));
    t.height = std::max(1, static_cast<int>(H * scale));
    std::vector<double> sum(static_cast<size_t>(t.width) * t.height * 3, 0.0);
    std::vector<double> count(static_cast<size_t>(t.width) * t.height, 0.0);
    // The target column of each x is worked out once and reused for every row. With W = 3000 and
    // 300 columns, x = 2999 maps to 299.
    std::vector<int> column(W);
    for (unsigned x = 0; x < W; ++x)
        column[x] = std::min(t.width - 1, static_cast<int>(static_cast<unsigned long long>(x) * t.width / W));
    for (unsigned y = 0; y < H; y += kBandRows) {
        unsigned n = std::min(kBandRows, H - y);
        // The colour view has 3 bytes per pixel whatever the image's own format, so grey,
        // black-and-white and palette images need no special case.
        const unsigned char* rows = image.LockRGB(y, n);
        if (!rows)
            throw Failure("cannot read an image for its thumbnail");
        for (unsigned i = 0; i < n; ++i) {
            int ty = std::min(t.height - 1, static_cast<int>(static_cast<unsigned long long>(y + i) * t.height / H));
            const unsigned char* p = rows + static_cast<size_t>(i) * W * 3;
            for (unsigned x = 0; x < W; ++x) {
                size_t k = static_cast<size_t>(ty) * t.width + column[x];
                sum[k * 3] += p[x * 3];
                sum[k * 3 + 1] += p[x * 3 + 1];
                sum[k * 3 + 2] += p[x * 3 + 2];
                count[k] += 1;
            }
        }
        image.Unlock(rows);
    }
    t.rgb.resize(sum.size());
    for (size_t k = 0; k < count.size(); ++k)
        for (int c = 0; c < 3; ++c)
            t.rgb[k * 3 + c] = static_cast<unsigned char>(count[k] > 0 ? sum[k * 3 + c] / count[k] + 0.5 : 255);
    return t;
}

std::string Seconds(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

// Escapes text for HTML. The double quote matters because WriteIndex also puts the results inside
// quoted attributes.
std::string Html(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// One result as it appears on both contact.png and index.html. It holds the thumbnail, not the
// image, so the image can be released once the entry is made.
struct Entry {
    std::string file;     // in the output folder
    std::string title;    // first caption line
    std::string detail;   // second caption line (size, format)
    std::string timing;   // times per storage mode
    // The word DIFFERENT in a note makes both sheets print it in red, so RunStep and Handover have
    // to keep using it.
    std::string note;     // "same bytes in both modes", ...
    Thumb thumb;
};

// One demo step: an operation on the original or on an earlier result.
struct DemoStep {
    std::string kind, argument;
    std::string file;   // result file name
    std::string title;
    // Must name a step that stands earlier in the list; otherwise this step is recorded as
    // skipped.
    std::string input;  // "" = the original, else the file of an earlier result
    // Has an effect only when input is empty, since earlier results are kept in a single copy.
    bool bothModes;     // run on the in-memory and on the store copy
    bool deterministic; // both modes must give the same bytes
};

// Run() drives everything: it makes the picture, passes each step through RunStep, and Add
// collects one Entry per result. The two sheets are written last, because they are built from the
// collected entries, log lines and skipped titles.
class Demo {
public:
    Demo(const std::string& dir, unsigned width, unsigned height) : m_dir(dir), m_width(width), m_height(height) {}
    void Run();

private:
    void Add(const BitmapBuffer& image, const std::string& file, const std::string& title, const std::string& timing,
             const std::string& note, bool write = true);
    void RunStep(const DemoStep& step);
    void Handover();
    void Preview();
    void WriteContactSheet();
    void WriteIndex();
    std::string Path(const std::string& file) const { return m_dir + "/" + file; }

    std::string m_dir;
    unsigned m_width, m_height;
    // The same picture in store mode and in memory. m_store is also the reference that Handover
    // compares against, so it has to stay unchanged throughout.
    Image m_store, m_memory;
    std::map<std::string, Image> m_kept;  // results used as inputs by later steps
    std::vector<Entry> m_entries;
    std::vector<std::string> m_skipped;
    // Report lines repeated as paragraphs in index.html.
    std::vector<std::string> m_log;
    // Seconds spent inside the operations only, without making, copying or writing pictures.
    double m_total = 0;
};

// Writes the result and records it for the sheets. `write` is false when the file is already in
// the folder: the child process writes attached.png and the library writes preview.jpg.
void Demo::Add(const BitmapBuffer& image, const std::string& file, const std::string& title,
               const std::string& timing, const std::string& note, bool write)
{
    if (write) {
        Step step("write " + file, false);
        WriteImage(image, Path(file));
    }
    Entry e;
    e.file = file;
    e.title = title;
    e.detail = Describe(image);
    e.timing = timing;
    e.note = note;
    // WriteContactSheet copies thumbnails without clipping, so this 300x200 limit has to fit its
    // cells.
    e.thumb = MakeThumb(image, 300, 200);
    m_entries.push_back(std::move(e));
    Say("  " + title + ": " + Describe(image) + (timing.empty() ? "" : ", " + timing) +
        (note.empty() ? "" : ", " + note) + " -> " + Path(file));
}

// Runs a step on its input, repeats it on the in-memory picture when asked, and notes whether the
// two results agree.
void Demo::RunStep(const DemoStep& step)
{
    // Asked first because MakeOp throws for an unknown kind, which would end the whole demo
    // instead of skipping one step.
    if (!FindOp(step.kind)) {
        m_skipped.push_back(step.title);
        return;
    }
    Op op = MakeOp(step.kind, step.argument);
    const BitmapBuffer* input = m_store.get();
    if (!step.input.empty()) {
        auto it = m_kept.find(step.input);
        // The input is missing when the step that makes it was itself skipped, so one absent
        // operation also skips the steps that build on it.
        if (it == m_kept.end()) {
            m_skipped.push_back(step.title + " (its input was not made)");
            return;
        }
        input = it->second.get();
    }
    double storeTime = 0, memoryTime = 0;
    Image result = RunOp(*input, op, 0, 100, &storeTime);
    // The time is labelled "store" only when a memory time follows it.
    std::string timing = Seconds(storeTime) + (step.bothModes && step.input.empty() ? " store" : "");
    std::string note;
    if (step.bothModes && step.input.empty()) {
        Image again = RunOp(*m_memory, op, 0, 100, &memoryTime);
        timing += ", " + Seconds(memoryTime) + " memory";
        if (step.deterministic)
            note = SameImage(*result, *again) ? "same bytes from both modes" : "DIFFERENT bytes from the two modes";
        else
            note = "random start errors: differs from run to run";
    }
    m_total += storeTime + memoryTime;
    Add(*result, step.file, step.title, timing, note);
    // Keep a result later steps read.
    m_kept[step.file] = std::move(result);
}

// Detach in this process, attach in a child bbimg, compare what came back.
void Demo::Handover()
{
    // Detach gives the store away, so a copy is handed over and m_store stays here for the
    // comparison.
    Image copy = CopyImage(*m_store, false);
    std::string name;
    {
        Step step("detach", false);
        const char* handed = copy->Detach();
        if (!handed) {
            m_skipped.push_back("detach and attach (Detach failed)");
            return;
        }
        // The text is copied before it is freed, since the name is still needed for the child, for
        // cleaning up and for the log.
        name = handed;
        bbPlatform::FreeText(handed);
    }
    copy.reset();  // its store was handed over; nothing of it is left
    std::string out = Path("attached.png");
    // On Linux this link leads to the running executable, so the child is the same bbimg even if
    // it is not on the PATH. The child inherits the working folder too, so a relative output path
    // means the same file in both.
    std::string exe = "/proc/self/exe";
    std::vector<std::string> args = {"bbimg", "attach", name, out, "--quiet"};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    // -1 does not read as a normal exit on Linux, so if waitpid fails for another reason than
    // EINTR, the check below treats the child as failed.
    int status = -1;
    {
        Step step("attach in a second process", false);
        if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw Failure("cannot start a second bbimg for the attach");
        // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Give the space back when the child could not adopt the hand-over.
        std::error_code ignored;
        // Errors are ignored here so that a failed removal does not hide the real reason, which is
        // thrown next.
        std::filesystem::remove_all(name, ignored);
        ThrowIfCancelled();  // Ctrl-C reached the child too
        throw Failure("the second process could not attach " + name);
    }
    Image back = ReadImage(out, FileFormat::PNG, 0);
    // Covers the whole round trip: detach, attach in the child, writing the PNG and reading it
    // back.
    bool same = SameImage(*back, *m_store);
    m_log.push_back("hand-over: " + name + " attached by process " + std::to_string(child));
    Add(*back, "attached.png", "detach here, attach in pid " + std::to_string(child), Seconds(seconds),
        same ? "same pixels as the original" : "DIFFERENT pixels", false);
}

void Demo::Preview()
{
    std::string file = Path("preview.jpg");
    // PreviewFile gets its own copy, so m_store is not involved; Handover still needs it.
    Image copy = CopyImage(*m_store, false);
    Step step("preview", false);
    TrackOutput(file);
    bool ok = copy->PreviewFile(file.c_str());
    step.Done();
    UntrackOutput(file);
    // Comes before the test of ok, so that Ctrl-C ends the demo instead of being listed as a
    // failed preview.
    ThrowIfCancelled();
    if (!ok) {
        unlink(file.c_str());
        m_skipped.push_back("preview (PreviewFile failed)");
        return;
    }
    Image back = ReadImage(file, FileFormat::JPEG, 1);
    Add(*back, "preview.jpg", "preview JPEG at " + std::to_string(BitmapBuffer::PreviewResolution()) + " dpi",
        Seconds(step.Seconds()), "made by the library", false);
}

// Draws all entries into one in-memory image, four to a row, each with its thumbnail above three
// caption lines.
void Demo::WriteContactSheet()
{
    const int cellW = 320, thumbH = 200, captionH = 3 * kGlyphHeight * 1 + 10, cellH = thumbH + captionH + 12;
    const int columns = 4;
    // Rounds up: 24 entries need 6 rows, and 25 need 7.
    const int rows = static_cast<int>((m_entries.size() + columns - 1) / columns);
    const int width = columns * cellW + 10, height = std::max(1, rows) * cellH + 40;
    Image sheet = NewImage(width, height, width * 3, RGB, 96, 0, nullptr, true);
    // The whole sheet is locked as one block, so the drawing below can address any pixel as (y *
    // width + x) * 3.
    unsigned char* pixels = sheet->Lock(0, height);
    if (!pixels)
        throw Failure("cannot lock the contact sheet");
    memset(pixels, 40, static_cast<size_t>(width) * height * 3);
    const unsigned char white[3] = {240, 240, 240}, grey[3] = {170, 170, 170}, red[3] = {255, 90, 90};
    DrawText(pixels, width, height, 10, 12, "BBIMG DEMO - " + std::to_string(m_width) + "x" +
             std::to_string(m_height) + " RGB - BITMAPBUFFER " + BitmapBufferVersion(), 2, white);
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& e = m_entries[i];
        int cx = 10 + static_cast<int>(i % columns) * cellW, cy = 40 + static_cast<int>(i / columns) * cellH;
        // Centres the thumbnail in a 310x200 area. A 300x200 one starts 5 pixels in; a larger one
        // than the area would spill into the neighbouring cells.
        int ox = cx + (cellW - 10 - e.thumb.width) / 2, oy = cy + (thumbH - e.thumb.height) / 2;
        for (int y = 0; y < e.thumb.height; ++y)
            memcpy(pixels + (static_cast<size_t>(oy + y) * width + ox) * 3,
                   e.thumb.rgb.data() + static_cast<size_t>(y) * e.thumb.width * 3, e.thumb.width * 3);
        int ty = cy + thumbH + 4;
        // Captions are cut at 50 characters here, while index.html shows them in full.
        DrawText(pixels, width, height, cx, ty, e.title.substr(0, 50), 1, white);
        DrawText(pixels, width, height, cx, ty + kGlyphHeight + 1, (e.detail + "  " + e.timing).substr(0, 50), 1, grey);
        bool bad = e.note.find("DIFFERENT") != std::string::npos;
        DrawText(pixels, width, height, cx, ty + 2 * (kGlyphHeight + 1), e.note.substr(0, 50), 1, bad ? red : grey);
    }
    sheet->Unlock(pixels);
    WriteImage(*sheet, Path("contact.png"));
}

// Writes the page under a temporary name and renames it when complete, so index.html is never seen
// half written and an older one survives a failure.
void Demo::WriteIndex()
{
    std::string path = Path("index.html");
    std::string temp = path + ".part";
    TrackOutput(temp);
    {
        std::ofstream html(temp);
        html << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>bbimg demo</title>\n"
                "<style>body{font-family:sans-serif;background:#222;color:#eee;margin:2em}"
                "figure{display:inline-block;vertical-align:top;margin:0 1em 1.5em 0;width:310px}"
                "img{max-width:300px;max-height:200px;background:#444}"
                "figcaption{font-size:13px}.note{color:#aaa}.bad{color:#f66}a{color:#8cf}</style></head><body>\n";
        html << "<h1>bbimg demo</h1>\n<p>A built-in " << m_width << " &times; " << m_height
             << " RGB picture, made in a store-mode image band by band, run through every operation of "
                "BitmapBuffer "
             << Html(BitmapBufferVersion()) << ". The whole sheet as one picture: <a href=\"contact.png\">contact.png</a>.</p>\n";
        for (const std::string& line : m_log)
            html << "<p class=\"note\">" << Html(line) << "</p>\n";
        for (const Entry& e : m_entries) {
            bool bad = e.note.find("DIFFERENT") != std::string::npos;
            html << "<figure><a href=\"" << Html(e.file) << "\"><img src=\"" << Html(e.file) << "\" alt=\""
                 << Html(e.title) << "\"></a><figcaption><b>" << Html(e.title) << "</b><br>" << Html(e.detail);
            if (!e.timing.empty())
                html << ", " << Html(e.timing);
            if (!e.note.empty())
                html << "<br><span class=\"" << (bad ? "bad" : "note") << "\">" << Html(e.note) << "</span>";
            html << "</figcaption></figure>\n";
        }
        if (!m_skipped.empty()) {
            html << "<p class=\"note\">Not in this build of the library:";
            for (const std::string& s : m_skipped)
                html << " " << Html(s) << ";";
            html << "</p>\n";
        }
        html << "</body></html>\n";
        if (!html)
            throw Failure(path + ": write failed");
    }
    if (rename(temp.c_str(), path.c_str()) != 0)
        throw Failure(path + ": cannot rename the written file into place");
    // The temporary name stays tracked until the rename has succeeded; after that no file of that
    // name is left.
    UntrackOutput(temp);
}

void Demo::Run()
{
    // An existing folder is reused and files of the same names are replaced. Only the last part of
    // the path is created, so its parent must exist.
    if (mkdir(m_dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw Failure(m_dir + ": cannot create the folder (" + strerror(errno) + ")");
    auto start = std::chrono::steady_clock::now();
    Say("bbimg demo: BitmapBuffer " + std::string(BitmapBufferVersion()) + ", results in " + m_dir + "/");

    {
        Step step("make the picture", false);
        m_store = MakeDemoPicture(m_width, m_height, false);
        step.Done();
        unsigned long long raw = RawBytes(*m_store);
        // Measured before any copy is made, so the figure covers the picture's own band files.
        unsigned long long disk = StoreBytesOnDisk();
        unsigned bands = (m_height + kBandRows - 1) / kBandRows;
        char line[256];
        snprintf(line, sizeof line,
                 "  picture: %ux%u RGB made in a store-mode image in %u bands of %u rows in %.2f s; "
                 "%s of band files on disk for %s raw (%.1f%%)",
                 m_width, m_height, bands, kBandRows, step.Seconds(), Bytes(disk).c_str(), Bytes(raw).c_str(),
                 raw ? 100.0 * disk / raw : 0.0);
        Say(line);
        // Skips the two spaces of indentation, which are meant for the terminal only.
        m_log.push_back(line + 2);
    }
    {
        // Read back through the views and check them against the generator.
        Step step("read back", false);
        // A mismatch is reported in the log, but the demo goes on; only a failed lock stops it.
        bool rgbOk = true, grayOk = true;
        std::vector<unsigned char> expect(static_cast<size_t>(m_width) * 3);
        for (unsigned y = 0; y < m_height; y += kBandRows) {
            unsigned n = std::min(kBandRows, m_height - y);
            const unsigned char* rgb = m_store->LockRGB(y, n);
            const unsigned char* gray = m_store->LockGray(y, n);
            if (!rgb || !gray)
                throw Failure("cannot read the demo picture back");
            for (unsigned i = 0; i < n; ++i) {
                for (unsigned x = 0; x < m_width; ++x)
                    DemoPixel(m_width, m_height, x, y + i, &expect[x * 3]);
                const unsigned char* row = rgb + static_cast<size_t>(i) * m_width * 3;
                rgbOk = rgbOk && memcmp(row, expect.data(), expect.size()) == 0;
                for (unsigned x = 0; x < m_width; ++x) {
                    // The weights add up to 256, so greys keep their value, and 128 rounds to
                    // nearest. The red bar (235, 16, 16) gives (18095 + 2400 + 464 + 128) / 256 =
                    // 82. The largest possible result is 255, so it fits the byte it is compared
                    // with.
                    unsigned level = (77u * row[x * 3] + 150u * row[x * 3 + 1] + 29u * row[x * 3 + 2] + 128) / 256;
                    grayOk = grayOk && gray[static_cast<size_t>(i) * m_width + x] == level;
                }
            }
            m_store->Unlock(rgb);
            m_store->Unlock(gray);
        }
        step.Done();
        std::string line = std::string("  read back through LockRGB and LockGray in ") + Seconds(step.Seconds()) +
                           ": colour view " + (rgbOk ? "matches the generator" : "DIFFERS from the generator") +
                           ", grey view " + (grayOk ? "matches (77R+150G+29B+128)/256" : "DIFFERS from (77R+150G+29B+128)/256");
        Say(line);
        m_log.push_back(line.substr(2));
    }
    {
        Step step("copy to memory", false);
        m_memory = CopyImage(*m_store, true);
    }
    Add(*m_store, "original.png", "original (built-in picture)", "", "store mode, band by band");

    const unsigned w2 = m_width / 2, h2 = m_height / 2;
    const std::string half = std::to_string(w2) + "x" + std::to_string(h2);
    // The crop takes in the test card's colour bars, checkerboard and zone
    // plate: sharp edges and fine rings, where the up-scaling methods differ most.
    const unsigned cl = m_width * 73 / 100, ct = m_height * 64 / 100;
    const std::string crop = std::to_string(cl) + "," + std::to_string(ct) + "," + std::to_string(cl + m_width / 8) +
                             "," + std::to_string(ct + m_height / 8);
    // The order matters: palette.png, bw.png and crop.png must be made before the steps that name
    // them as input. The palette step is not marked deterministic, so its two results are not
    // compared.
    const std::vector<DemoStep> steps = {
        {"gray", "", "gray.png", "gray", "", true, true},
        {"bw", "", "bw.png", "bw (error diffusion)", "", true, true},
        {"palette", "", "palette.png", "palette (256 fixed colours)", "", true, false},
        {"rgb", "", "rgb-of-palette.png", "rgb of the palette image", "palette.png", false, true},
        {"resize", half + ":nearest", "resize-nearest.png", "resize " + half + " nearest", "", true, true},
        {"resize", half + ":bilinear", "resize-bilinear.png", "resize " + half + " bilinear", "", true, true},
        {"resize", half + ":corners", "resize-corners.png", "resize " + half + " corners", "", true, true},
        {"resize", "25%:bilinear", "resize-bw.png", "resize 25% of the bw image", "bw.png", false, true},
        {"rotate", "90", "rotate-90.png", "rotate 90", "", true, true},
        {"rotate", "180", "rotate-180.png", "rotate 180", "", true, true},
        {"rotate", "-90", "rotate-270.png", "rotate -90", "", true, true},
        {"rotate", "30", "rotate-30.png", "rotate 30", "", true, true},
        {"flip", "h", "flip-h.png", "flip horizontal", "", true, true},
        {"flip", "v", "flip-v.png", "flip vertical", "", true, true},
        {"crop", crop, "crop.png", "crop " + crop, "", true, true},
        {"upscale", "400%", "upscale-edge.png", "upscale 4x of the crop (edge-directed)", "crop.png", false, true},
        {"upscale", "400%:plain", "upscale-plain.png", "upscale 4x of the crop (plain)", "crop.png", false, true},
        {"resize", "400%:bilinear", "upscale-bilinear.png", "resize 4x of the crop (bilinear)", "crop.png", false, true},
        {"resample", "two-thirds", "resample-two-thirds.png", "resample two-thirds", "", true, true},
        {"resample", "double", "resample-double.png", "resample double of the crop", "crop.png", false, true},
        {"resample", "custom:" + std::to_string(m_width / 3) + "x" + std::to_string(m_height / 3),
         "resample-custom.png", "resample custom to a third", "", true, true},
    };
    for (const DemoStep& step : steps)
        RunStep(step);
    // No later part reads these results, so their memory or disk space is released before Preview
    // and Handover make further copies.
    m_kept.clear();

    Preview();
    Handover();

    {
        Step step("contact sheet", false);
        WriteContactSheet();
        WriteIndex();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& s : m_skipped)
        Say("  (not in this build of the library: " + s + ")");
    char line[256];
    snprintf(line, sizeof line, "bbimg demo: %zu pictures in %.1f s (operations %.1f s), peak memory %s", m_entries.size(),
             seconds, m_total, Bytes(PeakResidentBytes()).c_str());
    Say(line);
    Say("open " + Path("index.html") + " (contact sheet: " + Path("contact.png") + ")");
}

void RegisterDemo(CLI::App& app)
{
    auto* cmd = app.add_subcommand("demo", "Run every transformation on a built-in picture and write a contact sheet");
    // Static because CLI11 keeps references to them and the callback reads them after this
    // function has returned.
    static std::string dir = "bbimg-demo";
    static unsigned width = 3000, height = 2000;
    cmd->add_option("DIR", dir, "Folder for the results (created when missing)")->capture_default_str();
    // The lower limit keeps the derived sizes above zero: at 64 the crop is still 8 pixels wide
    // and the custom size 21.
    cmd->add_option("--width", width, "Width of the built-in picture")->check(CLI::Range(64u, 40000u))->capture_default_str();
    cmd->add_option("--height", height, "Height of the built-in picture")->check(CLI::Range(64u, 40000u))->capture_default_str();
    AddCommonOptions(cmd);
    // CLI11 calls this once the subcommand's options are parsed, so dir, width, height and the
    // common settings have their final values.
    cmd->callback([] {
        RunCommand([] {
            Demo demo(dir, width, height);
            demo.Run();
        });
    });
}

// The variable exists only so that its initialiser registers the command before main() runs.
const bool registered = AddCommand(90, RegisterDemo);

}  // namespace

}  // namespace bbimg
