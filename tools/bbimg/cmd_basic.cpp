// `bbimg info` and the single-step commands built on the operation table.
#include <sys/stat.h>

#include <cstdio>

#include "commands.h"
#include "imageio.h"
#include "ops.h"
#include "single.h"
#include "workdir.h"

namespace bbimg {

namespace {

// Reports the properties of one image file, as aligned text or as one JSON object. RegisterInfo
// declares the subcommand and its options, and its callback runs Info through RunCommand once the
// arguments are parsed. Info takes the header and the file size, then derives the raw size, the
// band count and the storage word before it branches, so both forms print the same values.
void Info(const std::string& path, FileFormat format, bool json)
{
    // Reading goes through file, while the report shows path as the user gave it.
    const std::string file = InputPath(path);
    FileHeader header = ReadHeader(file, format);
    struct stat st {};
    stat(file.c_str(), &st);
    const unsigned long long fileBytes = static_cast<unsigned long long>(st.st_size);
    unsigned long long bytesPerRow = BytesPerRowFor(header.format, header.width);
    // bytesPerRow is 64 bits wide, so the product is computed in 64 bits too.
    unsigned long long raw = bytesPerRow * header.height;
    // Rounds up, so a shorter last band counts as well: kBandRows + 1 rows give 2 bands.
    unsigned bands = (header.height + kBandRows - 1) / kBandRows;
    const char* storage = ChooseInMemory(raw) ? "memory" : "store";
    if (json) {
        // The fields of the text form, as numbers where they are numbers.
        std::string text = "{\n";
        text += "  \"file\": " + JsonString(path) + ",\n";
        text += "  \"file_format\": " + JsonString(FileFormatName(header.fileFormat)) + ",\n";
        text += "  \"detail\": " + JsonString(header.detail) + ",\n";
        text += "  \"file_bytes\": " + std::to_string(fileBytes) + ",\n";
        text += "  \"width\": " + std::to_string(header.width) + ",\n";
        text += "  \"height\": " + std::to_string(header.height) + ",\n";
        text += "  \"format\": " + JsonString(FormatName(header.format)) + ",\n";
        text += "  \"bits_per_pixel\": " + std::to_string(BitsPerPixel(header.format)) + ",\n";
        text += "  \"resolution\": " + std::to_string(header.resolution) + ",\n";
        text += "  \"icc_profile_bytes\": " + std::to_string(header.icc.size()) + ",\n";
        text += "  \"raw_bytes\": " + std::to_string(raw) + ",\n";
        text += "  \"bytes_per_row\": " + std::to_string(bytesPerRow) + ",\n";
        text += "  \"bands\": " + std::to_string(bands) + ",\n";
        text += "  \"band_rows\": " + std::to_string(kBandRows) + ",\n";
        // The size of a full band; the last band of an image may hold fewer rows than this.
        text += "  \"band_bytes\": " + std::to_string(bytesPerRow * kBandRows) + ",\n";
        text += "  \"storage\": " + JsonString(storage) + "\n}\n";
        // The object is built whole and written in one call, and the return keeps the text form
        // off the same output.
        fputs(text.c_str(), stdout);
        fflush(stdout);
        return;
    }
    // The colon is part of the padded key, and "icc profile:" fills the 12 columns exactly, so a
    // longer key would push its value out of line.
    auto out = [](const std::string& key, const std::string& value) {
        printf("%-12s %s\n", (key + ":").c_str(), value.c_str());
    };
    out("file", path + " (" + header.detail + ", " + Bytes(fileBytes) + ")");
    out("size", std::to_string(header.width) + " x " + std::to_string(header.height));
    out("format", std::string(FormatName(header.format)) + " (" +
                      std::to_string(BitsPerPixel(header.format)) + " bits per pixel)");
    out("resolution", std::to_string(header.resolution) + " dpi");
    out("icc profile", header.icc.empty() ? std::string("none") : "yes (" + std::to_string(header.icc.size()) + " bytes)");
    out("bytes", std::to_string(raw) + " raw (" + Bytes(raw) + ", " + std::to_string(bytesPerRow) + " per row)");
    out("bands", std::to_string(bands) + " of " + std::to_string(kBandRows) + " rows (" +
                     Bytes(bytesPerRow * kBandRows) + " each, one held in memory in store mode)");
    out("storage", storage);
}

void RegisterInfo(CLI::App& app)
{
    auto* cmd = app.add_subcommand("info", "Show an image file's size, format, resolution, bytes and bands");
    // Static because the callback runs after this function has returned; CLI11 writes the parsed
    // values into these variables and the lambdas read them without a capture.
    static std::string in, format = "auto";
    static bool json = false;
    cmd->add_option("IN", in, "Image file (PNG, JPEG, PNM, TIFF or WebP); - reads standard input")
        ->required()
        ->check(ExistingFileOrStdin());
    cmd->add_option("--format", format, "Input file format: png, jpeg, pnm, tiff, webp or auto (from its first bytes)");
    cmd->add_flag("--json", json, "The same fields as one JSON object (sizes in bytes as numbers)");
    AddCommonOptions(cmd);
    cmd->callback([] { RunCommand([] { Info(in, ParseFormat(format), json); }); });
}

// Initialising this constant is what calls AddCommand, so the subcommand is registered without an
// explicit call in this file.
const bool registered = AddCommand(10, RegisterInfo);

}  // namespace

}  // namespace bbimg
