// bbimg's host runtime. See host.h.
#include "host.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include <lua.hpp>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include "hostlog/hostlog.h"
#include "signals.h"

namespace bbimg {

namespace {

// Set by StartHost and copied into the record of each Step, so steps belong between StartHost and
// StopHost. Stays null if Lua cannot start.
lua_State* g_lua = nullptr;
// Null when the event could not be created; ResetCancel and StopHost test for that.
bbPlatform::HANDLE g_cancelEvent = nullptr;
// Read and written under g_drawMutex.
bool g_reportToStderr = false;

// Everything drawn on standard error (bar, spinner, their ends) goes
// through this mutex: the bar is drawn on whichever OpenMP worker runs the
// library's progress step, the spinner on its own thread.
std::mutex g_drawMutex;
bool g_lineOpen = false;  // a bar or spinner line is on the terminal

// Guards g_outputs, the paths that RemovePartialOutputs would delete.
std::mutex g_outputsMutex;
std::vector<std::string> g_outputs;

void DrawBar(const char* caption, int percent)
{
    if (!ShowProgress())
        return;
    // Keeps both append counts below from going negative, which would turn into huge sizes. At 50
    // percent, 15 of the 30 cells are filled; at 99, 29.
    percent = std::clamp(percent, 0, 100);
    constexpr int kWidth = 30;
    int filled = percent * kWidth / 100;
    std::string line = "\r";
    line += caption;
    line += " [";
    line.append(filled, '#');
    line.append(kWidth - filled, '.');
    // The escape clears to the end of the line, so remains of a longer earlier caption do not stay
    // visible.
    line += "] " + std::to_string(percent) + "%\x1b[K";
    std::lock_guard<std::mutex> lock(g_drawMutex);
    fputs(line.c_str(), stderr);
    fflush(stderr);
    g_lineOpen = true;
}

// bbimg_bar(caption, percent): the C side of CallBack.
int LuaBar(lua_State* L)
{
    // The luaL_check calls leave through a Lua error on a wrong argument, so nothing that needs
    // cleaning up is created before them.
    const char* caption = luaL_checkstring(L, 1);
    int percent = static_cast<int>(luaL_checkinteger(L, 2));
    DrawBar(caption, percent);
    return 0;
}

// The library runs "coroutine.resume(coroutine.create(CallBack('<text>')))",
// so CallBack is called with the progress text "<caption>:%<percent>" and
// must return a function for coroutine.create; it returns one that does
// nothing. A text of another shape draws nothing.
const char* kCallBackSource = R"lua(
function CallBack(text)
  local caption, percent = string.match(text, "^(.*):%%(%-?%d+)$")
  if caption then
    bbimg_bar(caption, tonumber(percent))
  end
  return function() end
end
)lua";

// The kernel gives the figure in kB, hence the factor 1024. Returns 0 when it cannot be found,
// which ChooseInMemory takes as unknown, not as no memory.
unsigned long long AvailableMemory()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long value = 0;
    std::string unit;
    while (meminfo >> key >> value >> unit) {
        if (key == "MemAvailable:")
            return value * 1024;
    }
    return 0;
}

}  // namespace

// Built on first use and returned by reference, so a change made by one caller is seen by the
// others.
Settings& GlobalSettings()
{
    static Settings settings;
    return settings;
}

bool ChooseInMemory(unsigned long long rawBytes)
{
    switch (GlobalSettings().storage) {
    case Storage::Memory:
        return true;
    case Storage::Store:
        return false;
    case Storage::Auto:
        break;
    }
    unsigned long long available = AvailableMemory();
    // With 4 GiB available, an image over 1 GiB goes to the store even if kAutoMemoryLimit would
    // allow it. With the amount unknown, the fixed limit decides alone.
    return rawBytes <= kAutoMemoryLimit && (available == 0 || rawBytes <= available / 4);
}

// Under Auto, the result of a source in the store stays in the store even when it is small; only
// an explicit Memory setting overrides that.
bool ChooseResultInMemory(unsigned long long rawBytes, const BitmapBuffer& source)
{
    return ChooseInMemory(rawBytes) && (source.InMemory() || GlobalSettings().storage == Storage::Memory);
}

Image NewImage(unsigned width, unsigned height, unsigned bytesPerRow, ImageFormat format,
               int resolution, int colorCount, const kro_palette* palette, bool inMemory)
{
    void* block = bbPlatform::GlobalAlloc(bbPlatform::GPTR, sizeof(BitmapBuffer));
    if (!block)
        throw Failure("out of memory for an image");
    auto* image = new (block)
        BitmapBuffer(width, height, bytesPerRow, format, resolution, colorCount, palette, inMemory);
    return Image(image);
}

// BW packs eight pixels to a byte and rounds up, so 9 pixels take 2 bytes. The other formats use
// whole bytes per pixel, with no padding at the row end.
unsigned BytesPerRowFor(ImageFormat format, unsigned width)
{
    if (format == BW)
        return (width + 7) / 8;
    return width * static_cast<unsigned>(BitsPerPixel(format) / 8);
}

const char* FormatName(ImageFormat format)
{
    switch (format) {
    case RGB: return "RGB";
    case Gray: return "Gray";
    case BW: return "BW";
    case RGB256: return "RGB256";
    case RGBA: return "RGBA";
    case GrayAlpha: return "GrayAlpha";
    default: return "other";
    }
}

unsigned long long RawBytes(const BitmapBuffer& image)
{
    // Widened before multiplying: 120000 bytes by 40000 rows is 4.8 billion, too much for 32 bits.
    return static_cast<unsigned long long>(image.BytesPerRow()) * image.Height();
}

void StartHost()
{
    BitmapBuffer::SetPID(getpid());
    // A hand-over's preview is at most the picture's own size: a picture
    // below the preview resolution (72 dpi) is not enlarged for it.
    BitmapBuffer::SetPreviewNeverEnlarges(true);

    // The event first, so the handler below always has one to set.
    g_cancelEvent = bbPlatform::CreateEventA(bbPlatform::CancelEventName(getpid()).c_str());
    if (!g_cancelEvent) {
        // Kept before fprintf, which may change errno.
        const int error = errno;
        fprintf(stderr,
                "bbimg: warning: no cancel event (%s); Ctrl-C stops a running step only when it ends\n",
                strerror(error));
    }
    // Installed even without an event: CancelRequested asks EndingSignal, so a cancel is still
    // noticed between steps.
    InstallSignalHandlers(g_cancelEvent);

    // The Lua state is shared with the library's progress step, which
    // enters it under the machine-wide Lua lock; our own use takes it too.
    lock_for_Lua();
    g_lua = luaL_newstate();
    if (g_lua) {
        luaL_openlibs(g_lua);
        lua_register(g_lua, "bbimg_bar", LuaBar);
        // On failure the error message is dropped from the stack and the state is kept, only
        // without CallBack.
        if (luaL_dostring(g_lua, kCallBackSource) != 0)
            lua_settop(g_lua, 0);
    }
    lock_for_Lua_release();
}

// The first call settles the log for the whole run; `verbose` must be set before it, as later
// calls return at once.
void ConfigureLog()
{
    static log4cplus::Initializer initializer;
    static bool configured = false;
    if (configured)
        return;
    configured = true;
    log4cplus::Logger logger = CommonLogger();
    logger.removeAllAppenders();
    // Stops log events from also reaching the appenders of parent loggers.
    logger.setAdditivity(false);
    if (GlobalSettings().verbose) {
        // The first argument sends the log to standard error, leaving standard output to the
        // reports of Say; the second flushes after each event.
        log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
        console->setLayout(std::unique_ptr<log4cplus::Layout>(
            new log4cplus::PatternLayout(LOG4CPLUS_TEXT("log %-5p %m (%b:%L)%n"))));
        logger.addAppender(console);
        logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    } else {
        // Error reports reach standard error through the reporter itself;
        // the log stays quiet unless asked for.
        logger.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        logger.setLogLevel(log4cplus::OFF_LOG_LEVEL);
    }
}

// Undoes StartHost. The globals are cleared on the way, so a second call does nothing.
void StopHost()
{
    if (g_lua) {
        lock_for_Lua();
        lua_close(g_lua);
        g_lua = nullptr;
        lock_for_Lua_release();
    }
    if (g_cancelEvent) {
        bbPlatform::HANDLE event = g_cancelEvent;
        g_cancelEvent = nullptr;
        // Detached before the handle is closed, or a signal arriving in between could set a closed
        // event.
        DetachCancelEvent();
        bbPlatform::CloseHandle(event);
    }
}

// Asks for the signal and not the event, so ResetCancel does not make a cancel request disappear
// here.
bool CancelRequested()
{
    return EndingSignal() != 0;
}

void ThrowIfCancelled()
{
    if (CancelRequested())
        throw Cancelled{};
}

void ResetCancel()
{
    if (g_cancelEvent)
        bbPlatform::ResetEvent(g_cancelEvent);
}

// `quiet` wins over `progress`. Whether standard error is a terminal is looked up once and kept.
bool ShowProgress()
{
    const Settings& s = GlobalSettings();
    if (s.quiet)
        return false;
    static const bool terminal = isatty(STDERR_FILENO) != 0;
    return s.progress || terminal;
}

void Say(const std::string& line)
{
    if (GlobalSettings().quiet)
        return;
    std::lock_guard<std::mutex> lock(g_drawMutex);
    // An open bar or spinner is erased first so the text starts on a clean line; the next progress
    // update draws it again.
    if (g_lineOpen) {
        fputs("\r\x1b[K", stderr);
        g_lineOpen = false;
    }
    FILE* stream = g_reportToStderr ? stderr : stdout;
    fputs(line.c_str(), stream);
    fputc('\n', stream);
    fflush(stream);
}

void ReportToStandardError()
{
    std::lock_guard<std::mutex> lock(g_drawMutex);
    g_reportToStderr = true;
}

// ---- Step ----

struct Step::Spinner {
    std::mutex mutex;
    std::condition_variable wake;
    // Written and read under `mutex`, which the thread also holds while it draws.
    bool stop = false;
    std::thread thread;
};

Step::Step(const std::string& caption, bool reportsProgress, int rangeBegin, int rangeEnd)
    : m_caption(caption), m_start(std::chrono::steady_clock::now())
{
    m_record.lua_state = g_lua;
    // Points into m_caption, so the record is usable only while this Step exists and its caption
    // stays unchanged.
    m_record.caption = m_caption.c_str();
    m_record.range_begin = rangeBegin;
    m_record.range_end = rangeEnd;
    m_record.keep_going = true;
    if (!ShowProgress())
        return;
    // A step that reports progress shows its bar at once, without waiting for the first report;
    // one that does not gets a spinner on its own thread.
    if (reportsProgress) {
        DrawBar(m_caption.c_str(), rangeBegin);
        return;
    }
    m_spinner = std::make_unique<Spinner>();
    Spinner* spinner = m_spinner.get();
    // The thread gets its own copy of the caption and a pointer to the heap-allocated Spinner, so
    // it never touches the Step itself.
    std::string caption_copy = m_caption;
    m_spinner->thread = std::thread([spinner, caption_copy] {
        static const char kFrames[] = "|/-\\";
        unsigned frame = 0;
        // Held except during wait_for, so once the loop runs, Done can set `stop` only while the
        // thread waits; the loop test then sees it and no wake-up is lost.
        std::unique_lock<std::mutex> lock(spinner->mutex);
        while (!spinner->stop) {
            {
                std::lock_guard<std::mutex> draw(g_drawMutex);
                fprintf(stderr, "\r%s %c\x1b[K", caption_copy.c_str(), kFrames[frame++ % 4]);
                fflush(stderr);
                g_lineOpen = true;
            }
            // A new frame every 120 ms, cut short when Done notifies. An early wake-up merely
            // draws the next frame sooner.
            spinner->wake.wait_for(lock, std::chrono::milliseconds(120));
        }
    });
}

// Also covers a step left by an exception: destroying a std::thread that is still joinable would
// end the program.
Step::~Step()
{
    Done();
}

// Resets the record so one Step can serve several library calls in turn. A keep_going left false
// by an earlier call would make Checked take a later failure for a cancel.
progress_callback* Step::Record()
{
    m_record.last_reported = 0;
    m_record.last_polled = 0;
    m_record.keep_going = true;
    return &m_record;
}

double Step::Seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void Step::Done()
{
    // Lets a caller end the step early; the destructor's call then does nothing.
    if (m_done)
        return;
    m_done = true;
    if (m_spinner) {
        {
            std::lock_guard<std::mutex> lock(m_spinner->mutex);
            m_spinner->stop = true;
        }
        m_spinner->wake.notify_all();
        // Joined before the Spinner is freed, since the thread uses its mutex and condition until
        // it ends. The spinner mutex is already released here, or the thread could not wake and
        // the join would hang.
        m_spinner->thread.join();
        m_spinner.reset();
    }
    std::lock_guard<std::mutex> draw(g_drawMutex);
    if (g_lineOpen) {
        fputs("\r\x1b[K", stderr);
        fflush(stderr);
        g_lineOpen = false;
    }
}

Image Checked(BitmapBuffer* result, const std::string& what, const progress_callback* record)
{
    if (!result) {
        // Cancel is tested before failure, so a call that returned null because the user stopped
        // it is not reported as an error.
        ThrowIfCancelled();
        if (record && !record->keep_going)
            throw Cancelled{};
        throw Failure(what + " failed");
    }
    // Wrapped before the next check can throw, so that a cancel does not leak the finished result.
    Image image(result);
    // A call that polls no cancel runs to its end; the cancel is honoured here.
    ThrowIfCancelled();
    return image;
}

// ---- partial outputs ----

void TrackOutput(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_outputsMutex);
    g_outputs.push_back(path);
}

void UntrackOutput(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_outputsMutex);
    // Drops every entry equal to `path`, so one call undoes repeated tracking. The spelling must
    // match the one given to TrackOutput; an unknown path changes nothing.
    g_outputs.erase(std::remove(g_outputs.begin(), g_outputs.end(), path), g_outputs.end());
}

// Errors from unlink are ignored, since a tracked file may never have been created. It takes a
// mutex, so it must not be called from a signal handler.
void RemovePartialOutputs()
{
    std::lock_guard<std::mutex> lock(g_outputsMutex);
    for (const std::string& path : g_outputs)
        unlink(path.c_str());
    g_outputs.clear();
}

// Works out the likely reason after the fact, testing from a missing folder to a full one; the
// first test that fits gives the message.
std::string CannotHold(const BitmapBuffer& image)
{
    const std::string what = "the " + std::to_string(image.Width()) + "x" + std::to_string(image.Height()) + " " +
                             FormatName(image.Format()) + " image";
    if (image.InMemory())
        return "no memory for " + what + " (" + std::to_string(RawBytes(image)) + " bytes; --store keeps it on disk)";
    const std::string folder = TempFolder();
    const std::string where = "cannot keep " + what + " in the band store: the temporary folder " + folder;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return where + " cannot be used (" + strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode))
        return where + " is not a folder";
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return where + " is not writable (" + strerror(errno) + ")";
    // Full when it cannot take one more band of the image, or one more file.
    struct statvfs vfs {};
    // A band is taken as 128 rows: at 30000 bytes per row, 3,840,000 bytes must be free.
    const unsigned long long band = static_cast<unsigned long long>(image.BytesPerRow()) * 128;
    // f_bavail counts the blocks open to ordinary users. File systems without a fixed number of
    // files report f_files as 0, and their f_favail is then ignored.
    if (statvfs(folder.c_str(), &vfs) == 0 &&
        (static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < band || (vfs.f_files != 0 && vfs.f_favail == 0)))
        return where + " is full";
    return where + " failed (see the error above)";
}

// TMP comes before TMPDIR, and an empty value counts as unset. Trailing slashes go because
// SidePath compares folders as text and SweepSides appends "/" and a name.
std::string TempFolder()
{
    for (const char* name : {"TMP", "TMPDIR"}) {
        const char* value = getenv(name);
        if (value && *value) {
            std::string folder(value);
            while (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            return folder;
        }
    }
    return "/tmp";
}

// Linux gives ru_maxrss in KiB, hence the factor 1024; the zeroed struct makes a failed call
// return 0.
unsigned long long PeakResidentBytes()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<unsigned long long>(usage.ru_maxrss) * 1024;
}

}  // namespace bbimg
