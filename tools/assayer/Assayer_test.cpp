/*
 * Runs the built assayer as a separate process on small files made for each test, and compares its
 * exit status, output and the files it leaves behind. The fixture gives each test a fresh folder;
 * write puts the input there and run starts the program inside it through the shell, filling out
 * and err for the expectations that follow. Those two hold the latest run only, so they must be
 * examined before the next call. The extension rule is the exception: it is tested by a direct
 * call.
 */
#include "tools/assayer/Assayer.h"

#include "tools/assayer/FlvTestBuilder_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

const char kBanner[] = "\nAssayer version 1.0 - Utility to validate flv and mp4 media files.\n";

// The folder name joins the process id and a counter, so neither tests running in parallel
// processes nor successive tests in one process share files.
class AssayerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("assayer_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // A folder left by an earlier process with the same id would otherwise lend its files to
        // this test.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // With an error code remove_all reports failure without throwing, so a cleanup problem
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void write(const std::string& name, const Bytes& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs the program in the test folder: its exit status, standard output and error.
    int run(const std::string& arguments) {
        // Changing into the folder lets tests pass bare names and find the same bare names in the
        // output. The arguments are not quoted, so the shell splits them at spaces.
        std::string command = "cd '" + dir.string() + "' && '" ZYM_ASSAYER_PATH "' " + arguments +
                              " >stdout.txt 2>stderr.txt";
        int status = std::system(command.c_str());
        out = slurp(dir / "stdout.txt");
        err = slurp(dir / "stderr.txt");
        // The capture files are removed so that they do not linger among the test's own files.
        fs::remove(dir / "stdout.txt");
        fs::remove(dir / "stderr.txt");
        // An exit status lies between 0 and 255, so -1000 cannot match an expected one when the
        // program was ended by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    }

    // The duration of 0.04 seconds agrees with the last tag at 40 ms.
    static Bytes validFlv() { return FlvBuilder().metadata(0.04).audio(0).video(40).bytes(); }
    static Bytes noMetadataFlv() { return FlvBuilder().audio(0).video(40).bytes(); }

    fs::path dir;
    std::string out;
    std::string err;
    static inline int counter = 0;
};

TEST_F(AssayerProgram, HelpWithoutArgumentsOrWithHelpOption) {
    // A file that would fail, so the absence of "Error" below shows that help stops the run before
    // the files.
    write("bad.flv", {1, 2, 3});
    for (const char* args : {"", "-h bad.flv", "--help"}) {
        SCOPED_TRACE(args);
        // The -1 from assayerMain reaches the shell as its low 8 bits, 255.
        EXPECT_EQ(run(args), 255);
        EXPECT_EQ(out.rfind(kBanner, 0), 0u);
        EXPECT_NE(out.find("Assayer returns the number of invalid vantor media files.\n\n"
                           "Usage: Assayer [OPTION]... [FILE]...\n\nAvailable Options:\n"),
                  std::string::npos);
        // Boost adds a colon to the caption, so a caption with its own colon would print two.
        EXPECT_EQ(out.find("Options::"), std::string::npos);
        EXPECT_NE(out.find("-d [ --duration_margin ] arg (=2) allowable deviation (in seconds)"),
                  std::string::npos);
        EXPECT_EQ(out.find("Error"), std::string::npos);
    }
}

TEST_F(AssayerProgram, BannerVersionAndUsage) {
    write("ok.flv", validFlv());
    EXPECT_EQ(run("-V"), 0);
    EXPECT_EQ(out.rfind(kBanner, 0), 0u);
    // The version request brings the banner back although -n turned it off.
    EXPECT_EQ(run("-n -V"), 0);
    EXPECT_EQ(out.rfind(kBanner, 0), 0u);
    EXPECT_EQ(run("-n ok.flv"), 0);
    EXPECT_EQ(out.find(kBanner), std::string::npos);
    EXPECT_EQ(run("-n -u"), 0);
    EXPECT_EQ(out, "Example Usage:\n\n"
                   "    assayer -f abc123.flv ../test/xyz456.flv\n"
                   "\tInspects two files returning:\n"
                   "\t\"0\" for no errors found\n"
                   "\t\"1\" for one error found\n"
                   "\t\"2\" if both files were invalid.\n\n"
                   "    assayer -m -f ../abc123.flv\n"
                   "\tInspects and creates a new file (../abc123.flv.new)\n"
                   "\tif invalid metadata was detected.\n");
}

TEST_F(AssayerProgram, CommandLineErrors) {
    // An unknown option, two margins outside 0 to 4294967295, an option without its value, and a
    // switch that was given one.
    for (const char* args : {"-x", "-d -1 a.flv", "-d 4294967296 a.flv", "-d", "--fixmeta=1"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args), 255);
        std::string program = ZYM_ASSAYER_PATH;
        EXPECT_EQ(out.rfind(program + ":  ", 0), 0u);
        EXPECT_NE(out.find("\nTry '" + program + " --help' for more information.\n"),
                  std::string::npos);
    }
    run("-x");
    EXPECT_NE(out.find(":  unrecognised option '-x'\n"), std::string::npos);
}

TEST_F(AssayerProgram, ReportLinesAndExitCodes) {
    write("ok.flv", validFlv());
    // The third signature byte is X where V is needed, so the check ends in the header.
    write("bad.flv", {'F', 'L', 'X', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0});
    // The flag byte 0x05 announces audio and video, but the body has audio only.
    write("audio.flv", FlvBuilder(0x05).metadata(0.04).audio(0).audio(40).bytes());
    const std::string time = R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d)";

    EXPECT_EQ(run("-n ok.flv"), 0);
    EXPECT_TRUE(std::regex_match(out, std::regex(time + " \tok.flv passed\n\n"))) << out;

    // The bare name and the -f name land in one list, and the report keeps their command-line
    // order.
    EXPECT_EQ(run("-n bad.flv -f missing.flv"), 2);
    EXPECT_TRUE(std::regex_match(
        out, std::regex(time + "\tError:\t-7\tInvalid FLV signature.\tbad.flv\n\n" + time +
                        "\tError:\t-3\tFile not found.\tmissing.flv\n\n")))
        << out;

    // Warning lines carry no time stamp.
    EXPECT_EQ(run("-n -w audio.flv"), 0);
    EXPECT_TRUE(std::regex_match(
        out,
        std::regex("Warning:\t-115\tVideo flag set but no video messages found.\taudio.flv\n\n" +
                   time + " \taudio.flv passed\n\n")))
        << out;
    // The finding that was a warning with -w now fails the file.
    EXPECT_EQ(run("-n -W audio.flv"), 1);
    EXPECT_NE(out.find("\tError:\t-115\t"), std::string::npos);

    EXPECT_EQ(run("-n -v missing.flv"), 1);
    // The file heading comes out even though the file cannot be opened.
    EXPECT_EQ(out.rfind("\n\nFile: missing.flv\n", 0), 0u);
    EXPECT_NE(out.find("\tError:\t-3\tFile not found.\tmissing.flv"), std::string::npos);
}

TEST_F(AssayerProgram, QuietPrintsNothingAndKeepsTheExitCode) {
    write("bad.flv", {'F', 'L', 'X'});
    EXPECT_EQ(run("-q bad.flv"), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(run("-q -v -w -u -V bad.flv"), 1);
    EXPECT_EQ(out, "");
}

TEST_F(AssayerProgram, ManyFailuresExitWith254) {
    std::string args = "-q";
    for (int i = 0; i < 300; ++i)
        args += " m" + std::to_string(i) + ".flv";
    // Without the cap, 300 failures would leave the shell with 300 - 256 = 44.
    EXPECT_EQ(run(args), 254);
}

TEST_F(AssayerProgram, TheExtensionChoosesTheCheck) {
    write("clip.FLV", validFlv());
    write("clip.flv.bak", validFlv());
    write("clip", validFlv());
    EXPECT_EQ(run("-n clip.FLV"), 0);
    // Other names go to the MP4 check, which refuses FLV content.
    EXPECT_EQ(run("-n clip.flv.bak clip"), 2);
    EXPECT_NE(out.find("\tError:\t-26\tFile appears to be FLV with wrong extension.\tclip.flv.bak"),
              std::string::npos);
    // The newline after the name keeps the line for clip.flv.bak from matching.
    EXPECT_NE(out.find("\tError:\t-26\tFile appears to be FLV with wrong extension.\tclip\n"),
              std::string::npos);
    // The name selects the FLV check although it belongs to a folder, so the failure comes from
    // opening it.
    fs::create_directory(dir / "folder.flv");
    EXPECT_EQ(run("-n folder.flv"), 1);
    EXPECT_NE(out.find("\tError:\t-4\tCannot open file.\tfolder.flv"), std::string::npos);
}

TEST_F(AssayerProgram, FixerWritesTheCopyAndNamesIt) {
    write("a.flv", noMetadataFlv());
    EXPECT_EQ(run("-n a.flv"), 1);
    EXPECT_NE(out.find("\tError:\t-119\tMissing FLV metadata.\ta.flv"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "a.flv.new"));
    EXPECT_EQ(run("-n -m a.flv"), 0);
    EXPECT_NE(out.find(" \tCreating new file: a.flv.new\n"), std::string::npos);
    EXPECT_NE(out.find(" \ta.flv.new passed\n\n"), std::string::npos);
    // The copy's own extension is ".new", which would send it to the MP4 check. Under a ".flv"
    // name it can be checked again, and must pass without a warning.
    fs::copy_file(dir / "a.flv.new", dir / "b.flv");
    EXPECT_EQ(run("-n -w b.flv"), 0);
    EXPECT_EQ(out.find("Warning"), std::string::npos);
    // A failing file gets no copy.
    write("c.flv", FlvBuilder().audio(40).video(39).bytes());
    // Timestamp 39 after 40 runs backward, which is an error even with -m, so the fix step is not
    // reached.
    EXPECT_EQ(run("-n -m c.flv"), 1);
    EXPECT_FALSE(fs::exists(dir / "c.flv.new"));
}

TEST_F(AssayerProgram, AFailedCopyIsRemovedAndFailsTheFile) {
    write("full.flv", noMetadataFlv());
    // /dev/full can be opened, but writes to it fail for lack of space, so the copy breaks off
    // after it was begun.
    fs::create_symlink("/dev/full", dir / "full.flv.new");
    EXPECT_EQ(run("-n -m full.flv"), 1);
    EXPECT_NE(out.find("\tError:\t-6\tCannot create corrected file.\tfull.flv\n"),
              std::string::npos);
    EXPECT_EQ(out.find("passed"), std::string::npos);
    // symlink_status looks at the link itself. Following it would find /dev/full, which exists
    // whether or not the link was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "full.flv.new")));

    write("dir.flv", noMetadataFlv());
    // A folder under the copy's name cannot be opened for writing.
    fs::create_directory(dir / "dir.flv.new");
    EXPECT_EQ(run("-n -m dir.flv"), 1);
    EXPECT_NE(out.find("\tError:\t-6\tCannot create corrected file.\tdir.flv\n"),
              std::string::npos);

    // A copy that would overwrite its own source.
    write("self.flv", noMetadataFlv());
    // Both names now lead to the same file, so truncating the copy would empty the source; the
    // size test below shows that it stays whole.
    fs::create_hard_link(dir / "self.flv", dir / "self.flv.new");
    EXPECT_EQ(run("-n -m self.flv"), 1);
    EXPECT_NE(out.find("\tError:\t-6\t"), std::string::npos);
    EXPECT_EQ(fs::file_size(dir / "self.flv"), noMetadataFlv().size());
}

TEST(Assayer, FileExtension) {
    const struct {
        const char16_t* path;
        const char16_t* extension;
    } cases[] = {
        {u"clip.flv", u".flv"},   {u"dir/clip.FLV", u".FLV"}, {u"clip.flv.bak", u".bak"},
        {u"clip", u""},           {u"dir.x/clip", u""},       {u"dir\\a.b\\clip", u""},
        {u"c:clip.flv", u".flv"}, {u".flv", u".flv"},         {u"a.b/", u""},
    };
    // The table covers a dot in a folder name, each of the three separators, a name that is all
    // extension, and a path that ends in a separator.
    for (const auto& c : cases) {
        SCOPED_TRACE(XoString(c.path).toUtf8().c_str());
        EXPECT_EQ(fileExtension(XoString(c.path)), XoString(c.extension));
    }
}

} // namespace
