// `bbimg info` and the single-step commands built on the operation table.
#include <sys/stat.h>

#include "commands.h"
#include "imageio.h"
#include "ops.h"
#include "single.h"

namespace bbimg {

namespace {

void Info(const std::string& path, FileFormat format)
{
    FileHeader header = ReadHeader(path, format);
    struct stat st {};
    stat(path.c_str(), &st);
    unsigned long long bytesPerRow = BytesPerRowFor(header.format, header.width);
    unsigned long long raw = bytesPerRow * header.height;
    unsigned bands = (header.height + kBandRows - 1) / kBandRows;
    auto out = [](const std::string& key, const std::string& value) {
        printf("%-12s %s\n", (key + ":").c_str(), value.c_str());
    };
    out("file", path + " (" + header.detail + ", " + Bytes(static_cast<unsigned long long>(st.st_size)) + ")");
    out("size", std::to_string(header.width) + " x " + std::to_string(header.height));
    out("format", std::string(FormatName(header.format)) + " (" +
                      std::to_string(BitsPerPixel(header.format)) + " bits per pixel)");
    out("resolution", std::to_string(header.resolution) + " dpi");
    out("icc profile", header.icc.empty() ? std::string("none") : "yes (" + std::to_string(header.icc.size()) + " bytes)");
    out("bytes", std::to_string(raw) + " raw (" + Bytes(raw) + ", " + std::to_string(bytesPerRow) + " per row)");
    out("bands", std::to_string(bands) + " of " + std::to_string(kBandRows) + " rows (" +
                     Bytes(bytesPerRow * kBandRows) + " each, one held in memory in store mode)");
    out("storage", ChooseInMemory(raw) ? "memory" : "store");
}

void RegisterInfo(CLI::App& app)
{
    auto* cmd = app.add_subcommand("info", "Show an image file's size, format, resolution, bytes and bands");
    static std::string in, format = "auto";
    cmd->add_option("IN", in, "Image file (PNG, JPEG, PNM, TIFF or WebP)")->required()->check(CLI::ExistingFile);
    cmd->add_option("--format", format, "Input file format: png, jpeg, pnm, tiff, webp or auto (from its first bytes)");
    AddCommonOptions(cmd);
    cmd->callback([] { RunCommand([] { Info(in, ParseFormat(format)); }); });
}

const bool registered = AddCommand(10, RegisterInfo);

}  // namespace

}  // namespace bbimg
