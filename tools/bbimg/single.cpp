// Single-step commands: read, one operation, write.
#include "single.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <thread>

#include "commands.h"
#include "output.h"
#include "picture.h"
#include "workdir.h"

namespace bbimg {

// Carries one command from its options to its written file. RunSingle makes the operation, lets
// CheckOutput settle the format, and tries StreamPicture when the operation has a grey view or a
// row function. When that returns false it loads, runs and saves the picture in turn. While
// streaming, a writer thread and the reading thread share one RowsReady, through which the image
// and then its finished rows are handed over. CheckOutput has to run before the work, because it
// also moves messages off standard output when the image goes there.
void AddSingleArgs(CLI::App* cmd, SingleArgs& args)
{
    cmd->add_option("IN", args.in, "Input image (PNG, JPEG, PNM, TIFF or WebP); - reads standard input")
        ->required()
        ->check(ExistingFileOrStdin());
    cmd->add_option("OUT", args.out, "Output image; the format follows the extension; - writes standard output")
        ->required();
    cmd->add_option("--in-format", args.inFormat,
                    "Input file format: png, jpeg, pnm, tiff, webp or auto (from its first bytes)");
    cmd->add_option("--format", args.outFormat,
                    "Output file format: png, jpeg, pnm, pbm, pgm, ppm, tiff, webp or auto (from OUT's extension)");
    cmd->add_option("--quality", args.quality, "JPEG, JPEG-compressed TIFF and lossy WebP quality, 1 to 100")
        ->check(CLI::Range(1, 100));
    AddCodecOptions(cmd, args.codec);
    AddCommonOptions(cmd);
}

// The options and the --tile callback keep references to codec, so it must live until cmd has been
// parsed.
void AddCodecOptions(CLI::App* cmd, CodecOptions& codec)
{
    const std::map<std::string, TiffCompression> compressions = {
        {"none", TiffCompression::None}, {"lzw", TiffCompression::LZW},
        {"deflate", TiffCompression::Deflate}, {"zip", TiffCompression::Deflate}, {"jpeg", TiffCompression::JPEG}};
    cmd->add_option("--compression", codec.tiffCompression,
                    "TIFF compression: none, lzw (default), deflate or jpeg (at --quality)")
        ->transform(CLI::CheckedTransformer(compressions, CLI::ignore_case).description(""))
        ->type_name("NAME");
    // Only a zero size becomes 256, so a 512 from --tile-size stands whichever of the two options
    // is applied first.
    cmd->add_flag_callback(
        "--tile", [&codec] { codec.tiffTile = codec.tiffTile ? codec.tiffTile : 256; },
        "Write TIFF in 256x256 tiles instead of strips");
    // A validator accepts by returning an empty string: 48 leaves no remainder and passes, 40
    // leaves 8 and is refused with the message.
    const CLI::Validator multipleOf16(
        [](std::string& text) {
            return std::strtoul(text.c_str(), nullptr, 10) % 16 ? std::string("not a multiple of 16") : std::string();
        },
        "");
    cmd->add_option("--tile-size", codec.tiffTile, "Write TIFF in tiles of N x N pixels (a multiple of 16)")
        ->check(CLI::Range(16u, 65536u))
        ->check(multipleOf16);
    cmd->add_flag("--bigtiff", codec.bigTiff,
                  "Write BigTIFF (also chosen by itself when the file could pass 4 GiB)");
    cmd->add_flag("--lossless", codec.webpLossless, "Write lossless WebP (default: lossy at --quality)");
}

Image LoadImage(const std::string& path, const std::string& inFormat, double* seconds, ReadInfo* info)
{
    FileFormat format = ParseFormat(inFormat);
    // Resolved before the step begins, so the time spent copying a pipe is not counted as reading.
    std::string file = InputPath(path);
    Step step("read " + path, false);
    Image image = ReadImage(file, format, -1, info);
    step.Done();
    if (seconds)
        *seconds = step.Seconds();
    ThrowIfCancelled();
    return image;
}

// Fills in format, PNM kind and quality only; the caller adds the codec choices, as RunSingle does
// on both of its ways.
WriteOptions CheckOutput(const std::string& path, const std::string& formatOption, int quality)
{
    WriteOptions options;
    options.format = OutputFormat(path, ParseFormat(formatOption));
    // A format named by the option wins over the extension: pbm with out.pgm gives the PBM kind,
    // while auto or an empty option takes the kind from the path. Other formats carry 0.
    options.pnmKind = options.format != FileFormat::PNM ? 0
                      : formatOption == "auto" || formatOption.empty() ? PnmKindFromName(path)
                                                                       : PnmKindFromName(formatOption);
    options.jpegQuality = quality;
    OutputTarget target = ResolveOutput(path);
    if (options.format == FileFormat::TIFF && target.kind != OutputTarget::Kind::Replace)
        throw UsageError(path + ": a TIFF file is written with seeks and read back, which a FIFO, a device or "
                                "standard output cannot take");
    if (path == "-")
        ReportToStandardError();  // standard output carries the image
    return options;
}

void SaveImage(const BitmapBuffer& image, const std::string& path, const WriteOptions& options, double* seconds)
{
    // Refused before any conversion, so an empty result never reaches the writer.
    if (image.Width() == 0 || image.Height() == 0)
        throw Failure(path + ": the result is empty (" + std::to_string(image.Width()) + " x " +
                      std::to_string(image.Height()) + "); nothing was written");
    // A PGM holds grey and a PBM black and white: the library makes them.
    const BitmapBuffer* written = &image;
    // Owns the converted picture until the write has ended, since written only points into it.
    Image converted;
    FileFormat format = OutputFormat(path, options.format);
    int pnmKind = options.pnmKind ? options.pnmKind : PnmKindFromName(path);
    // Kind 5 is PGM and kind 4 is PBM. A black and white picture needs no conversion for either,
    // and a grey one only for PBM. An RGBA picture bound for out.pbm is made grey and then
    // dithered; the grey temporary lives until the dither has returned.
    if (format == FileFormat::PNM && pnmKind == 5 && image.Format() != Gray && image.Format() != BW) {
        converted = RunOp(image, MakeOp("gray", ""));
    } else if (format == FileFormat::PNM && pnmKind == 4 && image.Format() != BW) {
        // The dither takes no alpha formats: those go through grey first.
        if (image.Format() == RGBA || image.Format() == GrayAlpha)
            converted = RunOp(*RunOp(image, MakeOp("gray", "")), MakeOp("bw", ""));
        else
            converted = RunOp(image, MakeOp("bw", ""));
    }
    if (converted)
        written = converted.get();
    // The writer gets the format and kind the conversion was chosen for, not the possibly
    // unresolved ones passed in.
    WriteOptions resolved = options;
    resolved.format = format;
    resolved.pnmKind = pnmKind;
    Step step("write " + path, false);
    WriteImage(*written, path, resolved);
    step.Done();
    if (seconds)
        *seconds = step.Seconds();
}

bool StreamPicture(const std::string& in, const std::string& inFormat, const std::string& out,
                   WriteOptions options, const Op* op, double& readSeconds, double& writeSeconds,
                   std::string& description)
{
    // The grey view takes precedence over a row function. With a null op both flags are false and
    // the picture is copied; an op offering neither is turned away at once.
    const bool gray = op && op->grayView;
    const bool rowwise = op && !gray && op->rowwise;
    if (op && !gray && !rowwise)
        return false;
    const FileFormat format = ParseFormat(inFormat);
    // Standard input is copied once per process, so the header read here and the full read in
    // LoadImage see the same bytes.
    const std::string file = InputPath(in);
    FileHeader header;
    try {
        header = ReadHeader(file, format);
    } catch (const Failure&) {
        return false;  // the usual way reports it
    }
    const ImageFormat source = header.format;
    const FileFormat outFormat = OutputFormat(out, options.format);
    const int pnmKind = options.pnmKind ? options.pnmKind : PnmKindFromName(out);
    // What SaveImage converts first (PBM, PGM), and the alpha formats, take the usual way.
    const bool conversion = outFormat == FileFormat::PNM &&
                            ((pnmKind == 5 && source != Gray && source != BW && !gray) || (pnmKind == 4 && source != BW));
    // All refusals about the picture come before the writer thread exists, so the caller can start
    // over. An RGB source for out.pgm is refused unless the step is the grey view; a black and
    // white source is refused for a row function, which is given Gray or RGB only.
    if (header.width == 0 || header.height == 0 || source == RGBA || source == GrayAlpha || conversion ||
        (gray && !WritesGrayView(outFormat, pnmKind)) ||
        (rowwise && (!TakesRowOp(outFormat) || (source != Gray && source != RGB))))
        return false;
    options.format = outFormat;
    options.pnmKind = pnmKind;
    // Taken from the header because the writer may start before LoadImage has returned.
    options.icc = header.icc;
    // A Gray source already is its own grey view and is written as it stands.
    options.grayView = gray && source != Gray;
    if (rowwise)
        options.rowOp = op->rowwise;
    // Declared ahead of the thread and its joiner, so it is destroyed only after the writer has
    // been joined.
    RowsReady ready;
    options.ready = &ready;

    // The writer: it starts on the file once the reader has made the image,
    // and takes each band once the reader has put it there.
    std::exception_ptr writeError;
    auto write = [&ready, &writeError, &out, &options] {
        // Its destructor runs after a failed write as well, so the reader learns that nobody is
        // taking rows any more.
        struct Done {
            RowsReady& ready;
            ~Done() { ready.WriterDone(); }
        } done{ready};
        // An exception leaving a thread's function would terminate the process; it is kept here
        // and rethrown on the calling thread.
        try {
            if (BitmapBuffer* image = ready.WaitImage())
                WriteImage(*image, out, options);
        } catch (...) {
            writeError = std::current_exception();
        }
    };
    std::thread writer;
    try {
        // When the system grants no thread, nothing has been written yet and the caller can still
        // take the usual way.
        writer = std::thread(write);
    } catch (const std::system_error&) {
        ready.WriterDone();
        return false;
    }
    // LoadImage may throw, and destroying a std::thread that is still joinable terminates the
    // process. Being declared last, this is destroyed first, while all that the writer refers to
    // still exists.
    struct Joiner {
        std::thread& thread;
        RowsReady& ready;
        ~Joiner()
        {
            ready.End(false);  // a read that ended early lets the writer go
            if (thread.joinable())
                thread.join();
        }
    } joiner{writer, ready};

    ReadInfo info;
    info.ready = &ready;
    Image image = LoadImage(in, inFormat, &readSeconds, &info);
    // Readers that publish nothing hand the whole image over here.
    ready.Publish(image.get(), image->Height());
    // All rows are declared present before the end is announced, so a writer waiting for a band
    // can finish.
    ready.Advance(image->Height());
    ready.End(true);
    // Times only what is left of the writing after the read, as the two overlap; writeSeconds is
    // that remainder.
    Step step("write " + out, false);
    writer.join();
    step.Done();
    writeSeconds = step.Seconds();
    // Read only after the join, which makes the writer's store visible here without a lock.
    if (writeError)
        std::rethrow_exception(writeError);
    description = Describe(*image);
    // The image in memory keeps the format it was read in, so the grey result is described by
    // hand.
    if (gray)
        description = std::to_string(image->Width()) + "x" + std::to_string(image->Height()) + " " + FormatName(Gray);
    return true;
}

void RunSingle(const SingleArgs& args, const std::function<Op()>& makeOp)
{
    Op op = makeOp();  // argument errors before any work
    WriteOptions options = CheckOutput(args.out, args.outFormat, args.quality);
    double readTime = 0, opTime = 0, writeTime = 0;
    std::string streamed;
    if (op.grayView || op.rowwise) {
        // A copy, so the fallback below starts from the options CheckOutput returned.
        WriteOptions streamOptions = options;
        streamOptions.codec = args.codec;
        // opTime stays 0 on this way: the operation's work happens during the write.
        if (StreamPicture(args.in, args.inFormat, args.out, streamOptions, &op, readTime, writeTime, streamed)) {
            char line[512];
            snprintf(line, sizeof line, "%s: %s -> %s in %.2f s (read %.2f s, write %.2f s)", op.caption.c_str(),
                     args.in.c_str(), (args.out + " (" + streamed + ")").c_str(), opTime, readTime, writeTime);
            Say(line);
            return;
        }
    }
    Picture result = RunPictureOp(LoadPicture(args.in, args.inFormat, &readTime), op, 0, 100, &opTime);
    options.codec = args.codec;
    SavePicture(result, args.out, options, &writeTime);
    // snprintf cuts the line at 511 characters, so long paths shorten the message.
    char line[512];
    snprintf(line, sizeof line, "%s: %s -> %s in %.2f s (read %.2f s, write %.2f s)", op.caption.c_str(),
             args.in.c_str(), (args.out + " (" + Describe(result) + ")").c_str(), opTime, readTime, writeTime);
    Say(line);
}

}  // namespace bbimg
