// bbimg's host runtime: the Lua state whose CallBack draws the progress
// bar, the spinner for calls that report no progress, Ctrl-C through the
// cancel event, image ownership and the partial outputs a cancel or a
// failure must not leave behind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"

namespace bbimg {

// ---- settings shared by every command ----
enum class Storage { Auto, Memory, Store };

struct Settings {
    bool quiet = false;     // no progress, no report lines
    bool progress = false;  // draw progress even when stderr is not a terminal
    int threads = 0;        // 0: OMP_NUM_THREADS or the OpenMP default
    Storage storage = Storage::Auto;
    bool verbose = false;   // the library's log (traces, errors) on standard error
    long long seed = -1;    // >= 0: the convertor's start-noise seed (--seed)
};
Settings& GlobalSettings();

// In-memory for images up to this many raw bytes (and a quarter of the
// available memory) when the storage is Auto; larger images go to the
// store, so what bbimg holds of an image stays bounded whatever its size.
// Below it the store's compression costs more time than the memory saved
// is worth (a 6000 x 4000 RGB picture, 69 MiB, stays in memory).
constexpr unsigned long long kAutoMemoryLimit = 96ull << 20;
bool ChooseInMemory(unsigned long long rawBytes);
// Where a step puts a result of `rawBytes` made from `source`: as
// ChooseInMemory, but in the store when the source is there (without
// --memory). The step then holds the source's bands it reads, and a result
// in memory beside them would add its whole size to the peak (a 20000 x
// 20000 picture resized to a quarter: 72 MiB more).
bool ChooseResultInMemory(unsigned long long rawBytes, const BitmapBuffer& source);

// ---- failures ----
// One line for the user ("<file>: <reason>"); the command exits with 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A bad argument, found before any work; the command exits with 2.
struct UsageError : Failure {
    using Failure::Failure;
};
// Ctrl-C or another ending signal was seen; the command cleans up and exits
// with 128 + the signal's number (130 for Ctrl-C).
struct Cancelled {};

// ---- images ----
// Every image bbimg holds, its own and the library's, lives in a GlobalAlloc
// block and is released with bbPlatform::ReleaseImage, which deletes its
// store from the temporary folder.
// An image a writer is following as it is read (RowsReady) is first taken
// from that writer, which stops at its next band and gives back its rows.
struct ImageReleaser {
    void operator()(BitmapBuffer* image) const;
};
using Image = std::unique_ptr<BitmapBuffer, ImageReleaser>;

// A new blank image built the library's way; throws Failure when the block
// cannot be had.
Image NewImage(unsigned width, unsigned height, unsigned bytesPerRow, ImageFormat format,
               int resolution, int colorCount, const kro_palette* palette, bool inMemory);
unsigned BytesPerRowFor(ImageFormat format, unsigned width);
const char* FormatName(ImageFormat format);
unsigned long long RawBytes(const BitmapBuffer& image);

// Makes one row of a result from the same row of its source (Op::rowwise,
// WriteOptions::rowOp): `out` receives `width` pixels of `bytesPerPixel`
// bytes (1 or 3) made from the `width` pixels at `in`.
using RowOp = std::function<void(const unsigned char* in, unsigned char* out, unsigned width, unsigned bytesPerPixel)>;

// ---- the runtime ----
// Sets up the Lua state, the cancel event and the handlers of the signals
// that end a run (signals.h); once per process.
void StartHost();
// Routes the library's log (CommonLogger) to standard error with --verbose,
// nowhere otherwise; called once the options are known.
void ConfigureLog();
// Releases the Lua state and closes the cancel event.
void StopHost();
// True once Ctrl-C was pressed or another ending signal arrived.
bool CancelRequested();
// Throws Cancelled when Ctrl-C was pressed.
void ThrowIfCancelled();
// Resets the cancel event so no later poll of this process sees it.
void ResetCancel();

// Draw progress on standard error? (a terminal, or --progress; never --quiet)
bool ShowProgress();
// Report lines on standard output (not --quiet); on standard error while
// standard output carries an image (ReportToStandardError).
void Say(const std::string& line);
void ReportToStandardError();

// One step of a command. A step whose call reports progress hands Record()
// to it and the Lua CallBack draws the bar; any other step shows a spinner
// with its caption on a thread until it ends. The global percentage range
// lets a pipeline split 0..100 across its steps.
class Step {
public:
    Step(const std::string& caption, bool reportsProgress, int rangeBegin = 0, int rangeEnd = 100);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // A record for one library call, with last_reported/last_polled reset.
    progress_callback* Record();
    // Seconds since the step began.
    double Seconds() const;
    // Ends the bar or spinner line.
    void Done();

private:
    struct Spinner;
    std::string m_caption;
    progress_callback m_record{};
    std::chrono::steady_clock::time_point m_start;
    std::unique_ptr<Spinner> m_spinner;
    bool m_done = false;
};

// Checks the result of a library call that returns an image: a cancel (Ctrl-C,
// or the event set by another process, which leaves keep_going false) gives
// Cancelled, any other null result a Failure naming the step.
Image Checked(BitmapBuffer* result, const std::string& what,
              const progress_callback* record = nullptr);

// ---- partial outputs ----
// Files being written; a failure or a cancel removes whatever is still listed.
void TrackOutput(const std::string& path);
void UntrackOutput(const std::string& path);
void RemovePartialOutputs();

// The temporary folder the library uses: TMP, then TMPDIR, then /tmp.
std::string TempFolder();
// Why the rows of `image`, made by bbimg to be filled, cannot be had: no
// memory for an in-memory image, or what is wrong with the temporary folder
// of a stored one (missing, not a folder, not writable, full). Never the
// input's fault, so never "corrupt".
std::string CannotHold(const BitmapBuffer& image);

// Peak resident memory of this process in bytes (getrusage).
unsigned long long PeakResidentBytes();

}  // namespace bbimg
