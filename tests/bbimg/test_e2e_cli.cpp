// End-to-end tests of bbimg's command-line contract: where outputs go and
// when they are refused, exit statuses and signals, the arguments a user of
// ImageMagick types, the thumbnail, the expanded rotation, the folders it
// leaves alone, repeatable palettes and `info --json`. The built program
// runs as a separate process on files made here.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <regex>
#include <thread>

#include <png.h>

#include "bitmapbuffer/bitmapbuffer.h"
#include "e2e_images.h"
#include "e2e_support.h"
#include "testsupport.h"

namespace {

using e2e::Picture;

// Gives the tests one folder, m_tmp. They build paths in it with P, draw inputs with Source, run
// bbimg as a separate process, and many end by expecting Leftovers to be empty, so a run that
// fails or is killed must clean up as well as one that succeeds.
class BbimgCli : public bbTest::TempFolderTest {
protected:
    // The name may hold a subfolder, as in "elsewhere/target.png"; that folder has to be made
    // first.
    std::string P(const std::string& name) const { return m_tmp + "/" + name; }

    // What a store, a partial output or bbimg's private folder would leave.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> left;
        // rfind with position 0 can match only at the start, so "krot_12_ab" counts and "my_krot_"
        // does not. ".part" is looked for anywhere in the name.
        for (const std::string& name : e2e::Entries(m_tmp))
            if (name.rfind("krot_", 0) == 0 || name.rfind("kro_file_", 0) == 0 || name.rfind("bbimg_", 0) == 0 ||
                name.find(".part") != std::string::npos)
                left.push_back(name);
        return left;
    }

    // An RGB PNG of the test pattern.
    std::string Source(const std::string& name, unsigned w, unsigned h, uint32_t seed = 3, int dpi = 0)
    {
        // The 3 passed to Pattern is the number of channels and has to agree with the RGB colour
        // type. The full path is returned so that a test can put it straight into an argument
        // list.
        e2e::WritePng(P(name), w, h, PNG_COLOR_TYPE_RGB, 8, e2e::Pattern(w, h, 3, seed), {}, dpi);
        return P(name);
    }
};

using e2e::ImagePtr;
using e2e::LineCount;
using e2e::MakePicture;
using e2e::StoredBytes;
using e2e::ToImage;

// The first four bytes of a PNG file, compared with the start of an output to tell which format
// was really written. The hex escape ends at the P, which is no hex digit, so the string is 0x89
// followed by "PNG".
std::string PngMagic()
{
    return std::string("\x89PNG", 4);
}

// ---------------- where outputs go ----------------

TEST_F(BbimgCli, AnOutputNameThatNamesNoFormatIsRefusedUnlessFormatSaysOne)
{
    std::string in = Source("in.png", 40, 30);
    // Two extensions that are not accepted as output formats, a name with none, and one where
    // "png" is there but is not the last extension.
    for (const char* name : {"out.gif", "out.bmp", "out", "out.png.bak"}) {
        SCOPED_TRACE(name);
        e2e::Result r = e2e::Run({"gray", in, P(name)});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("--format"), std::string::npos) << "it says how to name the format: " << r.err;
        // This has to be checked before the forced run below, which makes a file of the same name.
        EXPECT_FALSE(e2e::Exists(P(name)));
        e2e::Result forced = e2e::Run({"gray", in, P(name), "--format", "png"});
        ASSERT_EQ(forced.status, 0) << forced.err;
        EXPECT_EQ(e2e::ReadFile(P(name)).substr(0, 4), PngMagic());
    }
    // "-" has no extension to go by either. Standard output has to stay empty, or a program
    // reading the pipe would take the start of something for an image.
    e2e::Result toStdout = e2e::Run({"gray", in, "-"});
    EXPECT_EQ(toStdout.status, 2) << toStdout.err;
    EXPECT_TRUE(toStdout.out.empty());
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BbimgCli, ALinkedOutputReplacesTheLinksTargetAndKeepsItsMode)
{
    std::string in = Source("in.png", 40, 30);
    ASSERT_EQ(mkdir(P("elsewhere").c_str(), 0755), 0);
    // The old content is no PNG, so reading a 40 pixel wide picture from this path later proves
    // that the content was replaced.
    e2e::WriteFile(P("elsewhere/target.png"), "old");
    // chmod sets the mode exactly, whereas a mode given when a file is created is cut by the
    // umask. 0640 differs from the common 0644 and 0600, so a file made afresh with such a mode
    // would be noticed.
    ASSERT_EQ(chmod(P("elsewhere/target.png").c_str(), 0640), 0);
    // A relative link target counts from the folder that holds the link, not from the working
    // folder of the process that follows it.
    ASSERT_EQ(symlink("elsewhere/target.png", P("link.png").c_str()), 0);
    ASSERT_EQ(symlink("link.png", P("link2.png").c_str()), 0);  // a chain of two
    // A link whose target does not exist yet: the target is made.
    ASSERT_EQ(symlink("elsewhere/new.png", P("dangling.png").c_str()), 0);
    // link2.png leads through link.png to elsewhere/target.png, which exists; dangling.png leads
    // to a name that does not exist until bbimg writes it.
    for (const char* link : {"link2.png", "dangling.png"}) {
        SCOPED_TRACE(link);
        e2e::Result r = e2e::Run({"gray", in, P(link)});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st {};
        // lstat looks at the link itself. stat would follow it and report the regular file behind
        // it, even if the link had been kept.
        ASSERT_EQ(lstat(P(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    }
    struct stat target {};
    ASSERT_EQ(lstat(P("elsewhere/target.png").c_str(), &target), 0);
    EXPECT_TRUE(S_ISREG(target.st_mode));
    // The mask 07777 drops the file type bits and leaves the permissions with the set-id and
    // sticky bits.
    EXPECT_EQ(target.st_mode & 07777, 0640u) << "the replaced file keeps its mode";
    Picture written = e2e::ReadPng(P("elsewhere/target.png"));
    EXPECT_EQ(written.width, 40u);
    EXPECT_EQ(written.channels, 1u);
    EXPECT_EQ(e2e::ReadFile(P("elsewhere/new.png")).substr(0, 4), PngMagic());
    // The outputs really land in this folder, so a partial file beside them would not show among
    // the names in m_tmp that Leftovers looks at.
    for (const std::string& name : e2e::Entries(P("elsewhere")))
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BbimgCli, DevicesAndFifosAreWrittenInPlaceAndNeverReplaced)
{
    std::string in = Source("in.png", 64, 48);
    ASSERT_EQ(e2e::Run({"gray", in, P("file.png")}).status, 0);
    // The same command written to an ordinary file; the bytes received through the FIFO are
    // compared with these at the end.
    const std::string expected = e2e::ReadFile(P("file.png"));

    // Device nodes of the test's own (the null and full devices), so that a
    // bbimg that replaced its output's node could harm only these; without
    // the right to make nodes, the system's own, which a user's bbimg could
    // not replace anyway.
    std::string fullDevice = P("full"), nullDevice = P("null");
    // mknod can succeed on a file system whose nodes cannot be opened, so making the nodes is not
    // enough; one has to be opened as well.
    auto opens = [](const std::string& node) {
        int fd = open(node.c_str(), O_WRONLY | O_CLOEXEC);  // fails on a file system mounted nodev
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    // The conditions run from left to right: both nodes are made before the null one is opened.
    // That one try stands for both, as they lie in the same folder.
    if (mknod(fullDevice.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
        mknod(nullDevice.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 || !opens(nullDevice)) {
        // Root could replace the system's own nodes, so as root the test is skipped rather than
        // pointed at /dev. Other users fall through to the system's nodes.
        if (geteuid() == 0)
            GTEST_SKIP() << "no device nodes can be made in " << m_tmp;
        fullDevice = "/dev/full";
        nullDevice = "/dev/null";
    }
    // A full device: the write fails with exit 1 and the node stays.
    e2e::Result full = e2e::Run({"gray", in, fullDevice, "--format", "png"});
    // Status 1, not 2: the arguments are in order and it is the writing that fails. The message
    // has to name the path that could not be written.
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find(fullDevice), std::string::npos) << full.err;
    struct stat st {};
    ASSERT_EQ(lstat(fullDevice.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node is still a device";
    EXPECT_EQ(e2e::Run({"gray", in, nullDevice, "--format", "png"}).status, 0);
    ASSERT_EQ(lstat(nullDevice.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A FIFO gets the same bytes as a file, and stays a FIFO.
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    std::string received;
    // The reader has to run at the same time as bbimg, because opening a FIFO for writing waits
    // until someone opens it for reading, and the pipe holds only a limited amount of unread data.
    std::thread reader([&] { received = e2e::ReadFile(P("pipe")); });
    e2e::Result r = e2e::Run({"gray", in, P("pipe"), "--format", "png"});
    // The join comes before received is read, because the thread fills it without a lock. It also
    // comes before the next ASSERT: leaving the test with a thread not yet joined would end the
    // whole test program.
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received, expected);
    ASSERT_EQ(lstat(P("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BbimgCli, StandardInputAndOutputCarryImagesAndReportsGoToStandardError)
{
    std::string in = Source("in.png", 50, 40);
    // The reference for the piped run: here the extension picks PGM, while below --format has to,
    // since "-" names none.
    ASSERT_EQ(e2e::Run({"gray", in, P("file.pgm")}).status, 0);
    int fd = open(P("stdout.pgm").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    e2e::RunOptions options;
    options.stdinFile = in;
    options.stdoutFd = fd;
    e2e::Result r = e2e::Run({"gray", "-", "-", "--format", "pgm"}, options);
    close(fd);
    ASSERT_EQ(r.status, 0) << r.err;
    // A report line that strayed into standard output would make the two files differ, so this
    // also checks that only the image went there.
    EXPECT_EQ(e2e::ReadFile(P("stdout.pgm")), e2e::ReadFile(P("file.pgm")));
    EXPECT_NE(r.err.find("gray: - -> -"), std::string::npos) << "the report line is on standard error: " << r.err;

    // Fresh options, because the first ones still hold the descriptor closed above.
    e2e::RunOptions fromStdin;
    fromStdin.stdinFile = in;
    e2e::Result info = e2e::Run({"info", "-"}, fromStdin);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("size:        50 x 40\n"), std::string::npos) << info.out;
    EXPECT_TRUE(Leftovers().empty()) << "the copy of standard input is removed";
}

TEST_F(BbimgCli, AnEmptyCropFailsBeforeAnythingIsWritten)
{
    std::string in = Source("in.png", 60, 40);
    for (const char* name : {"out.png", "out.jpg", "out.ppm"}) {
        // The four numbers are two corners. In the first two rectangles the corners share a
        // coordinate, which leaves no width or no height; the third has an extent of 100 x 100 but
        // lies wholly outside the 60 x 40 source.
        for (const char* rect : {"10,10,10,20", "10,10,20,10", "100,100,200,200"}) {
            SCOPED_TRACE(std::string(name) + " " + rect);
            e2e::Result r = e2e::Run({"crop", in, P(name), "--rect", rect});
            // Status 1 rather than 2: the rectangle is well formed, and it is the resulting
            // picture that has no pixels.
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(LineCount(r.err), 1) << r.err;
            EXPECT_NE(r.err.find("empty"), std::string::npos) << r.err;
            EXPECT_FALSE(e2e::Exists(P(name)));
        }
    }
    EXPECT_TRUE(Leftovers().empty());
}

// A FIFO as the input: a command that opened it before checking its output
// would wait for a writer that never comes.
TEST_F(BbimgCli, TheOutputIsCheckedBeforeTheInputIsOpened)
{
    // Nobody ever writes to this FIFO, so a plain open for reading would block and the run would
    // not end by itself.
    ASSERT_EQ(mkfifo(P("in.fifo").c_str(), 0600), 0);
    const std::string in = P("in.fifo"), missing = P("no-such-folder/out.png"), missingJpg = P("no-such-folder/p.jpg");
    // Each command has an output that must be refused, either for its missing folder or for its
    // extension. In the last one the main output is fine and only the preview's folder is missing,
    // so both paths have to be checked up front.
    const std::vector<std::vector<std::string>> commands = {
        {"gray", in, missing},
        {"rotate", in, missing, "--angle", "30"},
        {"resize", in, P("out.gif"), "--size", "10x10"},
        {"resample", in, missing, "--method", "double"},
        {"preview", in, missingJpg},
        {"run", in, "-o", missing, "--rotate", "90"},
        {"run", in, "-o", P("out.png"), "--preview", missingJpg, "--gray"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        std::string err = P("err.txt");
        // Start does not wait for the program, which lets WaitAtMost put a limit on it; a command
        // stuck on the FIFO then fails the test instead of hanging it.
        pid_t child = e2e::Start(args, err);
        ASSERT_GT(child, 0);
        const int status = e2e::WaitAtMost(child, 30);
        ASSERT_NE(status, -2) << "bbimg opened its input before checking its output";
        // args[2] is the output for the commands that take it by position. For run it is "-o",
        // which holds no ".gif", so these rightly count as missing folders.
        const bool badName = args[2].find(".gif") != std::string::npos;
        // A name that gives no format is a mistake in the arguments, status 2; a folder that is
        // not there is a failure of the run, status 1.
        EXPECT_EQ(status, badName ? 2 : 1) << e2e::ReadFile(err);
        EXPECT_NE(e2e::ReadFile(err).find(badName ? "names no format" : "no-such-folder"), std::string::npos)
            << e2e::ReadFile(err);
    }
    // The last command names this good output next to its bad preview, and must not have begun
    // writing it.
    EXPECT_FALSE(e2e::Exists(P("out.png")));
    EXPECT_TRUE(Leftovers().empty());
}

// A PGM holds grey, a PBM black and white and a PPM colour, whatever the
// image was: the library's CreateGray and CreateBW make them.
TEST_F(BbimgCli, PnmFilesHoldWhatTheirExtensionSays)
{
    using namespace bbTransformations;
    const unsigned w = 45, h = 31;  // odd width: PBM rows end in padding bits
    const Picture src = MakePicture(w, h, 3, 8);
    e2e::WritePng(P("in.png"), w, h, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    // The expected files are built from the same pixels by calling the library here, so they do
    // not depend on the program under test.
    ImagePtr source = ToImage(src);
    ImagePtr gray(CreateGray(source.get(), nullptr));
    ImagePtr bw(CreateBW(source.get(), nullptr));
    ASSERT_TRUE(gray && bw);
    // Builds the PBM by hand from the stored bits. For 45 pixels a packed row is (45 + 7) / 8 = 6
    // bytes.
    auto pbm = [&](const BitmapBuffer& image) {
        std::string bytes = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
        std::vector<uint8_t> stored = StoredBytes(image);
        // The stored rows are BytesPerRow() apart, which may be more than the packed 6 bytes, so
        // the source is indexed by that step while the output gets only the packed bytes.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned k = 0; k < (w + 7) / 8; ++k) {
                uint8_t b = static_cast<uint8_t>(~stored[y * image.BytesPerRow() + k]);  // PBM: 1 is black
                // True only for a last byte that is partly used; with a width divisible by 8, k
                // would never reach w / 8. Here k is 5 and the mask is 0xFF << 3, cut to 0xF8,
                // which keeps the 5 real pixels and clears 3 padding bits that the inversion had
                // set.
                if (k == w / 8)
                    b &= static_cast<uint8_t>(0xFF << (8 - w % 8));
                bytes += static_cast<char>(b);
            }
        return bytes;
    };
    std::vector<uint8_t> grey = StoredBytes(*gray);
    // The stored bytes are taken whole, so this counts on grey rows being exactly w bytes long,
    // with nothing between them.
    const std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
                            std::string(grey.begin(), grey.end());
    std::string ppmOfGrey = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    // Grey as colour: each value three times, once for each of red, green and blue.
    for (uint8_t v : grey)
        ppmOfGrey += std::string(3, static_cast<char>(v));
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string expected;
    };
    // The rgb cases keep the image in colour, so the turn to grey or to black and white has to
    // come from the file type asked for. In "d.pnm" and "e.img" --format decides, not the
    // extension.
    const Case cases[] = {
        {{"rgb"}, "a.pgm", pgm},
        {{"rgb"}, "b.pbm", pbm(*bw)},
        {{"gray"}, "c.ppm", ppmOfGrey},
        {{"rgb", "--format", "pgm"}, "d.pnm", pgm},
        {{"rgb", "--format", "pbm"}, "e.img", pbm(*bw)},
        {{"gray"}, "f.pnm", pgm},  // .pnm: whichever fits the image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        // args[0] is the command, and anything after it is options, which go behind the two paths.
        std::vector<std::string> args = {c.args[0], P("in.png"), P(c.out)};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        e2e::Result r = e2e::Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::ReadFile(P(c.out)), c.expected);
    }
}

// ---------------- exit statuses and signals ----------------

TEST_F(BbimgCli, BadArgumentsExitWithTwoAndSayWhatIsWrong)
{
    std::string in = Source("in.png", 30, 20);
    const std::string out = P("out.png");
    struct Case {
        std::vector<std::string> args;
        const char* says;  // a piece of the message
    };
    // The same text can fail in different ways: as an angle, "0x10" is turned down as hexadecimal,
    // while as a size it reads as width 0 and height 10 and fails for having less than 1 pixel. In
    // "--threads 2 frobnicate" the command has to be found behind a global option and its value.
    const Case cases[] = {
        {{"bogus"}, "unknown command \"bogus\""},
        {{"--threads", "2", "frobnicate", in}, "unknown command \"frobnicate\""},
        {{}, "subcommand"},
        {{"gray", in, out, "extra"}, "extra"},
        {{"gray", in}, "OUT"},
        {{"gray", in, out, "--quality", "0"}, "--quality"},
        {{"rotate", in, out, "--angle", "0x10"}, "the angle \"0x10\" is not a plain decimal number"},
        {{"rotate", in, out, "--angle", "inf"}, "not a plain decimal number"},
        {{"rotate", in, out, "--angle", "1e"}, "not a plain decimal number"},
        {{"rotate", in, out, "--angle", "30", "--background", "black"}, "--background applies to --expand only"},
        {{"rotate", in, out, "--angle", "30", "--expand", "--background", "#12345"}, "is not a colour"},
        {{"resize", in, out, "--size", "abc"}, "--size \"abc\": it does not start with a width or x"},
        {{"resize", in, out, "--size", "100x"}, "no height after the x"},
        {{"resize", in, out, "--size", "0x10"}, "at least 1 pixel"},
        {{"resize", in, out, "--size", "10!"}, "! needs both a width and a height"},
        {{"resize", in, out, "--size", "10x10y"}, "unexpected \"y\""},
        {{"resize", in, out, "--size", "-5%"}, "a percentage is a plain number"},
        {{"resize", in, out}, "resize needs --size GEOMETRY or --scale PCT"},
        {{"upscale", in, out, "--size", "x"}, "no height after the x"},
        {{"resample", in, out, "--method", "double", "--band", "0"}, "--band"},
        {{"resample", in, out, "--method", "double", "--band", "1000001"}, "--band"},
        {{"resample", in, out, "--method", "double", "--exponent", "5"}, "--exponent"},
        {{"resample", in, out, "--method", "two-thirds", "--exponent", "2"}, "--exponent applies to double"},
        {{"resample", in, out, "--method", "double", "--size", "10x10"}, "--size applies to the custom method only"},
        {{"resample", in, out, "--method", "custom"}, "resample custom needs --size"},
        {{"run", in, "-o", out, "--resample", "double:9"}, "at most 4"},
        {{"run", in, "-o", out, "--resize", "50:bogus"}, "unknown resize method"},
        {{"run", in, "-o", "-", "--json", "--format", "png"}, "--json and -o -"},
        {{"palette", in, out, "--seed", "-1"}, "--seed"},
        {{"clean", "--older-than", "3x"}, ""},
        {{"gray", in, out, "--format", "gif"}, "unknown file format \"gif\""},
        {{"gray", in, "-", "--format", "tiff"}, "a TIFF file is written with seeks"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        e2e::Result r = e2e::Run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Most cases name this same output, so the first one to write it shows up here at once.
        EXPECT_FALSE(e2e::Exists(out));
    }
    for (const char* help : {"--help", "--version"})
        EXPECT_EQ(e2e::Run({help}).status, 0) << help;
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BbimgCli, EndingSignalsExitWith128PlusTheirNumberAndLeaveNothing)
{
    // A PPM written by hand is read fast; the resize to 20000 x 20000 in
    // the store takes many seconds, so the signal lands inside it.
    const unsigned w = 1000, h = 1000;
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> pixels = e2e::Pattern(w, h, 3, 2);
    // The length is passed explicitly because the pixel bytes may include zeros, which would end a
    // C string early.
    ppm.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());
    e2e::WriteFile(P("big.ppm"), ppm);
    // 128 plus the signal's number: 1, 2, 3 and 15 give 129, 130, 131 and 143.
    const std::pair<int, int> signals[] = {{SIGHUP, 129}, {SIGINT, 130}, {SIGQUIT, 131}, {SIGTERM, 143}};
    for (const auto& [number, expected] : signals) {
        SCOPED_TRACE(strsignal(number));
        std::string err = P("signal.err");
        // --progress is needed for the test itself: the loop below waits for the name of the
        // resize step to appear in this error file before it sends the signal.
        pid_t child = e2e::Start(
            {"resize", P("big.ppm"), P("out.png"), "--size", "20000x20000!", "--store", "--progress"}, err);
        ASSERT_GT(child, 0);
        // The limit keeps a run that never reports the step from holding the test for ever. The
        // signal is sent in either case, and the exit status then decides.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (e2e::ReadFile(err).find("resize 20000x20000") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The step's name can appear as the step begins; the extra wait lets the work get under
        // way.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(child, number);
        EXPECT_EQ(e2e::Wait(child), expected) << e2e::ReadFile(err);
        EXPECT_FALSE(e2e::Exists(P("out.png")));
        // Without this, the polling in the next round could match the progress text left by this
        // one and send its signal too early.
        unlink(err.c_str());
        EXPECT_TRUE(Leftovers().empty()) << "no store and no partial output stay behind";
    }

    // Waits for a writer of standard input and for the reader of a FIFO
    // output end on Ctrl-C too.
    int input[2];
    // The test keeps the write end, input[1], open and sends nothing, so the child sees neither
    // data nor an end of file and stays waiting in its read.
    ASSERT_EQ(pipe(input), 0);
    pid_t reading = e2e::Start({"gray", "-", P("from-stdin.png")}, P("stdin.err"), -1, input[0]);
    close(input[0]);
    ASSERT_GT(reading, 0);
    // No process reads this FIFO, so the run that writes to it blocks when it opens it.
    ASSERT_EQ(mkfifo(P("unread").c_str(), 0600), 0);
    pid_t writing = e2e::Start({"gray", P("big.ppm"), P("unread"), "--format", "png"}, P("fifo.err"));
    ASSERT_GT(writing, 0);
    // Gives both runs time to reach the point where they block, so that the signals find them
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(reading, SIGINT);
    kill(writing, SIGINT);
    // The wait is limited because a run that shrugged off the signal would otherwise block here
    // for good.
    EXPECT_EQ(e2e::WaitAtMost(reading, 20), 130) << e2e::ReadFile(P("stdin.err"));
    EXPECT_EQ(e2e::WaitAtMost(writing, 20), 130) << e2e::ReadFile(P("fifo.err"));
    // Closed only after both runs have ended: closing it earlier would give the reading run an end
    // of file, and it would stop for that reason instead of the signal.
    close(input[1]);
    EXPECT_FALSE(e2e::Exists(P("from-stdin.png")));
    struct stat st {};
    ASSERT_EQ(lstat(P("unread").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(P("stdin.err").c_str());
    unlink(P("fifo.err").c_str());
    EXPECT_TRUE(Leftovers().empty()) << "the private folder with the copy of standard input is removed";

    // The reader of standard output goes away: SIGPIPE ends the run.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end is closed before the child starts, so there is no race: its first write to the
    // pipe already finds no reader.
    close(fds[0]);
    std::string err = P("pipe.err");
    pid_t child = e2e::Start({"gray", P("big.ppm"), "-", "--format", "pgm"}, err, fds[1]);
    close(fds[1]);
    ASSERT_GT(child, 0);
    // SIGPIPE is signal 13, and 128 + 13 = 141.
    EXPECT_EQ(e2e::Wait(child), 141) << e2e::ReadFile(err);
    unlink(err.c_str());
    EXPECT_TRUE(Leftovers().empty());
}

// ---------------- arguments as ImageMagick reads them ----------------

TEST_F(BbimgCli, SizeGeometriesMeanWhatImageMagickMakesOfThem)
{
    using namespace bbTransformations;
    const unsigned w = 203, h = 157;
    const Picture src = MakePicture(w, h, 3, 5);
    e2e::WritePng(P("in.png"), w, h, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    ImagePtr source = ToImage(src);
    // The sizes are those `convert in.png -resize GEOMETRY` gives for 203 x 157.
    struct Case {
        const char* geometry;
        unsigned width, height;
    };
    // Without "!" the shape is kept and the tighter side decides: for "1000x50" the height does,
    // and 203 * 50 / 157 = 64.65 gives 65. Halves round up: 50% of 203 x 157 is 101.5 x 78.5,
    // hence 102 x 79. "406x400" allows a factor of 2 by width and 2.55 by height, so it becomes
    // 406 x 314.
    const Case cases[] = {
        {"100", 100, 77},   {"x50", 65, 50},       {"100x100", 100, 77}, {"100x100!", 100, 100},
        {"50%", 102, 79},   {"33.3%", 68, 52},     {"406x400", 406, 314}, {"1000x50", 65, 50},
        {"250%", 508, 393}, {"7x9!", 7, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.geometry);
        // The same geometry in the commands that take one.
        const std::vector<std::vector<std::string>> commands = {
            {"resize", P("in.png"), P("resize.png"), "--size", c.geometry, "--method", "nearest"},
            {"run", P("in.png"), "-o", P("run.png"), "--resize", std::string(c.geometry) + ":nearest"},
            {"resample", P("in.png"), P("resample.png"), "--method", "custom", "--size", c.geometry},
        };
        for (const auto& args : commands) {
            e2e::Result r = e2e::Run(args);
            ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        }
        // The library gets the sizes from the table rather than the geometry, so equal pixels show
        // both that the geometry was worked out rightly and that the nearest method was used.
        ImagePtr expect(CreateResized(source.get(), c.width, c.height, rtNearest, true, nullptr, true));
        ASSERT_TRUE(expect);
        Picture resized = e2e::ReadPng(P("resize.png"));
        EXPECT_EQ(resized.width, c.width);
        EXPECT_EQ(resized.height, c.height);
        EXPECT_EQ(resized.pixels, StoredBytes(*expect));
        EXPECT_EQ(e2e::ReadPng(P("run.png")).pixels, resized.pixels);
        // Only the size is compared: the custom resampler is another method than the nearest one
        // used for the two files above.
        Picture resampled = e2e::ReadPng(P("resample.png"));
        EXPECT_EQ(resampled.width, c.width);
        EXPECT_EQ(resampled.height, c.height);
    }
    // --scale keeps meaning a percentage.
    e2e::Result r = e2e::Run({"resize", P("in.png"), P("scale.png"), "--scale", "50"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 50% of 203 is 101.5, rounded up as for the geometry "50%".
    EXPECT_EQ(e2e::ReadPng(P("scale.png")).width, 102u);
}

// ---------------- the thumbnail ----------------

TEST_F(BbimgCli, PreviewIsAThumbnailNeverLargerThanItsSource)
{
    // 72 dpi: the library's own preview would enlarge it to 100 dpi.
    const unsigned w = 1500, h = 1000;
    const Picture src = MakePicture(w, h, 3, 6);
    e2e::WriteJpeg(P("photo.jpg"), w, h, 3, src.pixels);
    struct Case {
        std::vector<std::string> options;
        unsigned width, height;
    };
    // The default is bound by the width: 1000 * 1024 / 1500 = 682.67, so 683 rows. "200%" would
    // mean 3000 x 2000 and is held at the source's size. In "2000x50!" the width is cut to 1500
    // while the height stays 50, so the shape is not kept.
    const Case cases[] = {
        {{}, 1024, 683},                        // the default fits 1024 x 1024
        {{"--size", "300x300"}, 300, 200},
        {{"--size", "x100"}, 150, 100},
        {{"--size", "4000x4000"}, 1500, 1000},  // never enlarged
        {{"--size", "200%"}, 1500, 1000},
        {{"--size", "2000x50!"}, 1500, 50},     // exact sides, each cut to the source
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"preview", P("photo.jpg"), P("thumb.jpg")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // With options, args[3] is "--size" and args[4] its geometry; the default case has only
        // three entries, so the length is checked before indexing.
        SCOPED_TRACE(args.size() > 3 ? args[4] : "default");
        e2e::Result r = e2e::Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Picture thumb = e2e::ReadJpeg(P("thumb.jpg"));
        EXPECT_EQ(thumb.width, c.width);
        EXPECT_EQ(thumb.height, c.height);
    }
    // --quality is the JPEG quality.
    ASSERT_EQ(e2e::Run({"preview", P("photo.jpg"), P("low.jpg"), "--quality", "20"}).status, 0);
    ASSERT_EQ(e2e::Run({"preview", P("photo.jpg"), P("high.jpg"), "--quality", "98"}).status, 0);
    // Asking for less than half the size leaves a clear margin, so the check does not hang on a
    // small difference between two encodings.
    EXPECT_LT(e2e::ReadFile(P("low.jpg")).size() * 2, e2e::ReadFile(P("high.jpg")).size());
    // The thumbnail is the band resampler's custom reduction (the filter of
    // the library's preview), here written losslessly.
    ASSERT_EQ(e2e::Run({"preview", P("photo.jpg"), P("thumb.png"), "--size", "300x300"}).status, 0);
    // A 300 x 300 box holds this 3:2 photo at 300 x 200, which is given here as exact sides so
    // that both commands have the same size to fill.
    ASSERT_EQ(e2e::Run({"resample", P("photo.jpg"), P("custom.png"), "--method", "custom", "--size", "300x200!"}).status,
              0);
    EXPECT_EQ(e2e::FirstDifference(e2e::ReadPng(P("thumb.png")), e2e::ReadPng(P("custom.png"))), "");
    // run --preview makes the same thumbnail of the image at that point.
    e2e::Result run = e2e::Run({"run", P("photo.jpg"), "-o", P("gray.png"), "--preview", P("run-thumb.png"), "--gray"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(e2e::Run({"preview", P("photo.jpg"), P("thumb-default.png")}).status, 0);
    // On the run command line --preview stands before --gray, so its thumbnail has to be in colour
    // like the one made from the untouched photo, although the main output is grey.
    EXPECT_EQ(e2e::FirstDifference(e2e::ReadPng(P("run-thumb.png")), e2e::ReadPng(P("thumb-default.png"))), "");
    EXPECT_TRUE(Leftovers().empty());
}

// ---------------- the expanded rotation ----------------

// The picture turned about its centre onto a box of boxW x boxH, sampled
// as the library's rotation samples (bilinear, or nearest for BW), with the
// background wherever the source is not.
std::vector<uint8_t> TurnedReference(const Picture& src, double angle, unsigned boxW, unsigned boxH,
                                     const std::vector<uint8_t>& background)
{
    // Works backwards: for each pixel of the box it finds the point of the source that lands
    // there, which leaves no holes, and blends the four source pixels around that point.
    const double theta = angle * 3.141592653589793 / 180, c = std::cos(theta), s = std::sin(theta);
    const unsigned ch = src.channels;
    std::vector<uint8_t> out(static_cast<size_t>(boxW) * boxH * ch);
    for (unsigned i = 0; i < boxH; ++i) {
        for (unsigned j = 0; j < boxW; ++j) {
            // The offset from the centre is taken in int, since unsigned subtraction would wrap
            // left of and above the centre. Halves are cut: a box of 145 x 130 has its centre at
            // (72, 65).
            const double dx = double(int(j) - int(boxW / 2)), dy = double(int(i) - int(boxH / 2));
            // The offset is turned back and added to the source's centre, also halved in whole
            // numbers. For 121 x 80 at 30 degrees, box pixel (72, 65) falls on (60, 40) exactly,
            // and its right neighbour, with dx = 1, on (60.866, 39.5).
            const double sx = src.width / 2 + c * dx + s * dy, sy = src.height / 2 + c * dy - s * dx;
            // The whole part picks the upper left of the four pixels and the fraction is the
            // weight of the next one. floor also holds for negative points, where a cast would
            // round towards zero.
            const double t = std::floor(sx), u = std::floor(sy), fx = sx - t, fy = sy - u;
            for (unsigned k = 0; k < ch; ++k) {
                // The coordinates stay double until they are known to be inside; a negative one
                // turned into size_t would index far outside the pixels. Each of the four
                // neighbours is judged alone, so the picture's edge blends into the background.
                auto at = [&](double x, double y) -> double {
                    if (x < 0 || y < 0 || x >= src.width || y >= src.height)
                        return background[k];
                    return src.pixels[(static_cast<size_t>(y) * src.width + static_cast<size_t>(x)) * ch + k];
                };
                // The four weights add up to 1. For the point (60.866, 39.5) they are 0.067,
                // 0.433, 0.067 and 0.433.
                double v = at(t, u) * (1 - fx) * (1 - fy) + at(t + 1, u) * fx * (1 - fy) +
                           at(t, u + 1) * (1 - fx) * fy + at(t + 1, u + 1) * fx * fy;
                // A weighted mean of bytes stays within 0 to 255, so adding 0.5 to round gives
                // 255.5 at most, which still fits a byte after the cast.
                out[(static_cast<size_t>(i) * boxW + j) * ch + k] = static_cast<uint8_t>(v + 0.5);
            }
        }
    }
    return out;
}

TEST_F(BbimgCli, RotateExpandShowsTheWholePictureOnItsBackground)
{
    const unsigned w = 121, h = 80;
    const Picture src = MakePicture(w, h, 3, 12);
    e2e::WritePng(P("in.png"), w, h, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    struct Case {
        const char* angle;
        const char* background;  // null: the default, white
        std::vector<uint8_t> rgb;
        unsigned boxW, boxH;     // ceil(w |cos| + h |sin|), ceil(w |sin| + h |cos|)
    };
    // At 30 degrees the width is 121 * 0.866 + 80 * 0.5 = 144.8, so 145, and the height 121 * 0.5
    // + 80 * 0.866 = 129.8, so 130. The angles cover a negative turn, turns beyond 90 degrees and
    // the equal sides at 45; the colours are given as a name, as three digits and as six.
    const Case cases[] = {
        {"30", nullptr, {255, 255, 255}, 145, 130},
        {"-100", "black", {0, 0, 0}, 100, 134},
        {"45", "#336699", {0x33, 0x66, 0x99}, 143, 143},
        {"170", "#fff", {255, 255, 255}, 134, 100},
        {"10", "red", {255, 0, 0}, 134, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.angle) + " " + (c.background ? c.background : "default"));
        std::vector<std::string> args = {"rotate", P("in.png"), P("out.png"), "--angle", c.angle, "--expand"};
        // With no background in the case the option is left out, which puts the default itself to
        // the test.
        if (c.background) {
            args.push_back("--background");
            args.push_back(c.background);
        }
        e2e::Result r = e2e::Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Picture out = e2e::ReadPng(P("out.png"));
        // These are ASSERTs because the loop below indexes out.pixels by the length of expected,
        // which is only right if the sizes agree.
        ASSERT_EQ(out.width, c.boxW);
        ASSERT_EQ(out.height, c.boxH);
        std::vector<uint8_t> expected = TurnedReference(src, atof(c.angle), c.boxW, c.boxH, c.rgb);
        // Within 1: the library's blend rounds its own way, and on a
        // background other than white the edge pixels are put right from
        // a turned mask; a misplaced or cut picture is off by far more.
        const int tolerance = 1;
        // Only the largest difference and its place are kept, so a bad picture gives one message
        // and not one for each pixel.
        int worst = 0;
        size_t worstAt = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            int d = std::abs(int(out.pixels[i]) - int(expected[i]));
            if (d > worst) {
                worst = d;
                worstAt = i;
            }
        }
        // The index counts bytes, three to a pixel. In a box 145 wide, index 438 is pixel 146,
        // which is x 1, y 1.
        EXPECT_LE(worst, tolerance) << "at x " << worstAt / 3 % c.boxW << ", y " << worstAt / 3 / c.boxW << ": "
                                    << int(out.pixels[worstAt]) << " vs " << int(expected[worstAt]);
        // The corners are background.
        EXPECT_EQ(std::vector<uint8_t>(out.pixels.begin(), out.pixels.begin() + 3), c.rgb);
    }
    // Right angles give the lossless turn, with or without --expand.
    ASSERT_EQ(e2e::Run({"rotate", P("in.png"), P("a.png"), "--angle", "90", "--expand"}).status, 0);
    ASSERT_EQ(e2e::Run({"rotate", P("in.png"), P("b.png"), "--angle", "90"}).status, 0);
    EXPECT_EQ(e2e::FirstDifference(e2e::ReadPng(P("a.png")), e2e::ReadPng(P("b.png"))), "");
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BbimgCli, RotateExpandOfBlackAndWhiteSamplesNearestOntoItsBackground)
{
    const unsigned w = 50, h = 37;
    // One byte for each pixel, 0 or 1, although the file is written with 1 bit per pixel.
    std::vector<uint8_t> bits(static_cast<size_t>(w) * h);
    std::vector<uint8_t> noise = e2e::Pattern(w, h, 1, 4);
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = noise[i] & 1;
    e2e::WritePng(P("bw.png"), w, h, PNG_COLOR_TYPE_GRAY, 1, bits);
    for (const char* background : {"white", "black"}) {
        SCOPED_TRACE(background);
        e2e::Result r = e2e::Run({"rotate", P("bw.png"), P("out.png"), "--angle", "20", "--expand", "--background",
                                  background});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture out = e2e::ReadPng(P("out.png"));  // 0 / 255 grey
        const unsigned boxW = 60, boxH = 52;  // ceil(50 cos 20 + 37 sin 20), ceil(50 sin 20 + 37 cos 20)
        ASSERT_EQ(out.width, boxW);
        ASSERT_EQ(out.height, boxH);
        // The same backward turn as in TurnedReference, but each box pixel takes a single source
        // pixel, so that no greys can arise.
        const double theta = 20 * 3.141592653589793 / 180, c = std::cos(theta), s = std::sin(theta);
        const uint8_t bg = std::string(background) == "white" ? 255 : 0;
        for (unsigned i = 0; i < boxH; ++i) {
            for (unsigned j = 0; j < boxW; ++j) {
                const double dx = double(int(j) - int(boxW / 2)), dy = double(int(i) - int(boxH / 2));
                // floor comes before the range check: a point at -0.4 becomes -1 and counts as
                // outside, where a cast would have made it pixel 0.
                const double sx = std::floor(w / 2 + c * dx + s * dy), sy = std::floor(h / 2 + c * dy - s * dx);
                const bool inside = sx >= 0 && sy >= 0 && sx < w && sy < h;
                const uint8_t expected = inside ? (bits[size_t(sy) * w + size_t(sx)] ? 255 : 0) : bg;
                // No tolerance here, as nothing is blended: each pixel is either 0 or 255. ASSERT
                // stops at the first wrong one, so a shifted picture does not fill the log.
                ASSERT_EQ(out.pixels[size_t(i) * boxW + j], expected) << "x " << j << ", y " << i;
            }
        }
    }
}

// ---------------- the user's folder, palettes, info ----------------

TEST_F(BbimgCli, TheExponentResamplerLeavesNoFileInTheWorkingFolder)
{
    std::string in = Source("in.png", 40, 30);
    ASSERT_EQ(mkdir(P("work").c_str(), 0755), 0);
    e2e::RunOptions options;
    // Only the started program works in this folder. The input is passed as a path under m_tmp,
    // while the output name is relative and so depends on where the program believes it is.
    options.cwd = P("work");
    for (const char* method : {"double", "double-h", "double-v"}) {
        SCOPED_TRACE(method);
        e2e::Result r = e2e::Run({"resample", in, "out.png", "--method", method}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        // The relative output name still means the user's folder.
        EXPECT_TRUE(e2e::Exists(P("work/out.png")));
        // The output is removed first, so that an empty folder then means the resampler left
        // nothing of its own behind.
        unlink(P("work/out.png").c_str());
        EXPECT_TRUE(e2e::Entries(P("work")).empty()) << e2e::Entries(P("work"))[0];
    }
    e2e::Result run = e2e::Run({"run", in, "-o", "run.png", "--resample", "double:2", "--resample", "double-h"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    // Compares the whole listing, so a stray file from either of the two resampling steps would
    // show up.
    EXPECT_EQ(e2e::Entries(P("work")), std::vector<std::string>{"run.png"});
    EXPECT_TRUE(Leftovers().empty()) << "the private folder is removed";
    // A Debug.plist in the folder asks for the trace file there.
    e2e::WriteFile(P("work/Debug.plist"), "");
    ASSERT_EQ(e2e::Run({"resample", in, "traced.png", "--method", "double"}, options).status, 0);
    // The runs above left no such file in this folder; what differs now is the Debug.plist beside
    // the output.
    EXPECT_TRUE(e2e::Exists(P("work/QMTest.log")));
}

TEST_F(BbimgCli, ASeedMakesPalettesRepeatableAndMatchesTheLibrary)
{
    const unsigned w = 97, h = 230;  // more than one band of the conversion
    const Picture src = MakePicture(w, h, 3, 10);
    e2e::WritePng(P("in.png"), w, h, PNG_COLOR_TYPE_RGB, 8, src.pixels);
    ASSERT_EQ(e2e::Run({"palette", P("in.png"), P("a.png"), "--seed", "4242"}).status, 0);
    ASSERT_EQ(e2e::Run({"palette", P("in.png"), P("b.png"), "--seed", "4242"}).status, 0);
    ASSERT_EQ(e2e::Run({"run", P("in.png"), "-o", P("c.png"), "--palette", "--seed", "4242"}).status, 0);
    ASSERT_EQ(e2e::Run({"palette", P("in.png"), P("d.png"), "--seed", "1"}).status, 0);
    // Whole files are compared, not just pixels, so the palette and the rest of the PNG have to
    // repeat as well. The third file comes from run, which has to pass the seed on in the same
    // way.
    EXPECT_EQ(e2e::ReadFile(P("a.png")), e2e::ReadFile(P("b.png")));
    EXPECT_EQ(e2e::ReadFile(P("a.png")), e2e::ReadFile(P("c.png")));
    EXPECT_NE(e2e::ReadFile(P("a.png")), e2e::ReadFile(P("d.png"))) << "another seed, other start noise";
    // The library with the same seed, called here, gives the same indices.
    ImagePtr source = ToImage(src);
    // The seed is set on the class, not on an image, so it would affect later conversions in this
    // test program. It is cleared right after the call and before the ASSERT, which could leave
    // the test early.
    CImageConvertor::SetStartNoiseSeed(4242);
    ImagePtr palette(bbTransformations::CreatePalette(source.get(), nullptr));
    CImageConvertor::ClearStartNoiseSeed();
    ASSERT_TRUE(palette);
    // keepIndices asks for the palette indices instead of the colours they stand for, which makes
    // them comparable with the bytes the library stores.
    EXPECT_EQ(e2e::ReadPng(P("a.png"), /*keepIndices=*/true).pixels, StoredBytes(*palette));
    // Black and white is the same on every run too.
    ASSERT_EQ(e2e::Run({"bw", P("in.png"), P("bw1.png"), "--seed", "3"}).status, 0);
    // One run has a seed and the other none; equal files show that the seed has no effect on black
    // and white.
    ASSERT_EQ(e2e::Run({"bw", P("in.png"), P("bw2.png")}).status, 0);
    EXPECT_EQ(e2e::ReadFile(P("bw1.png")), e2e::ReadFile(P("bw2.png")));
}

TEST_F(BbimgCli, InfoJsonHasTheFieldsOfInfo)
{
    e2e::WritePng(P("in.png"), 300, 200, PNG_COLOR_TYPE_GRAY, 8, e2e::Pattern(300, 200, 1, 2), {}, 150);
    e2e::Result text = e2e::Run({"info", P("in.png")});
    e2e::Result json = e2e::Run({"info", P("in.png"), "--json"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(json.status, 0) << json.err;
    // Taken from the file itself, since the compressed length cannot be worked out from the
    // picture's size.
    const std::string size = std::to_string(e2e::ReadFile(P("in.png")).size());
    // The values are pieces of JSON, so texts carry their quotes and numbers do not. The raw size
    // is 300 * 200 = 60000 bytes; 200 rows in bands of 128 make 2 bands, the second one partly
    // filled, and a full band is 128 * 300 = 38400 bytes.
    const std::pair<const char*, std::string> fields[] = {
        {"file", "\"" + P("in.png") + "\""}, {"file_format", "\"PNG\""}, {"detail", "\"PNG 8-bit\""},
        {"file_bytes", size},                {"width", "300"},           {"height", "200"},
        {"format", "\"Gray\""},              {"bits_per_pixel", "8"},    {"resolution", "150"},
        {"raw_bytes", "60000"},              {"bytes_per_row", "300"},   {"bands", "2"},
        {"band_rows", "128"},                {"band_bytes", "38400"},    {"storage", "\"memory\""},
    };
    for (const auto& [key, value] : fields)
        EXPECT_NE(json.out.find(std::string("\"") + key + "\": " + value), std::string::npos) << key << "\n" << json.out;
    // The text form says the same numbers.
    for (const char* piece : {"300 x 200", "Gray (8 bits per pixel)", "150 dpi", "60000 raw", "300 per row", "2 of 128 rows"})
        EXPECT_NE(text.out.find(piece), std::string::npos) << piece;
    // Nothing may stand before the opening brace, and the output ends with the closing brace and
    // one line break.
    EXPECT_EQ(json.out.front(), '{');
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
}

TEST_F(BbimgCli, CleanQuietSaysNothingAndStillCleans)
{
    // Makes a process only to get the number of one that has ended; the store below carries it in
    // its name, like a store whose owner died. The child leaves by _exit so that it does not flush
    // buffers or run exit handlers copied from the test program.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    // Until it is waited for, an ended child still holds its process number and would look alive
    // to a check by number.
    waitpid(dead, nullptr, 0);
    std::string store = P("krot_" + std::to_string(dead) + "_abcdef");
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    // Puts a file inside, so that clean has to empty the folder before it can remove it.
    e2e::WriteFile(store + "/0", std::string(100, 'b'));
    e2e::Result r = e2e::Run({"clean", "-q", "--no-shm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // -q silences standard output, so the removed folder checked next is the only sign that
    // anything was done.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(e2e::Exists(store));
}

}  // namespace
