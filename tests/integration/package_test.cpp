// The Debian package that scripts/package builds beside this build tree (the
// PackageBuild test, which runs first): its files, its control data, its
// maintainer scripts run against stand-ins of the commands they call, and
// bsk-run run from the unpacked tree.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "process.h"
#include "test-support.h"

using namespace bsktest;

namespace {

const std::string USER = "brellin-sink-socket";
// It begins with "/usr", which the test of the unpacked tree relies on when it cuts the first four
// characters to follow a path through "/usr/bin/..".
const std::string LIBDIR = "/usr/lib/" BSK_LIBRARY_ARCHITECTURE;

// stat follows links, so a link whose target is missing counts as absent.
bool Exists(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The program's path on PATH; empty when there is none.
std::string Which(const std::string &name)
{
    // getenv gives null for an unset variable, and a string stream cannot be built from null; the
    // empty text makes the loop end at once.
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');) {
        // An empty entry in PATH stands for the current folder to a shell; here it is passed over,
        // so a result doesn't depend on where the test runs.
        if (dir.empty()) continue;
        std::string program = dir;
        program += "/";
        program += name;
        if (access(program.c_str(), X_OK) == 0) return program;
    }
    return "";
}

struct Result {
    int status;
    std::string output;
    std::string error;
};

// Runs a program to its end or to the deadline, then collects what it wrote. A failing program is
// no test failure here: callers compare the status themselves and print the error text.
Result RunCommand(const std::vector<std::string> &args, const TempDir &dir,
    std::chrono::milliseconds deadline = 120s)
{
    Process process(args, dir);
    int status = process.Wait(deadline);
    return {status, process.Output(), process.Error()};
}

// "/usr/lib/libx.so" gives "/usr/lib"; a path with no slash comes back unchanged, since rfind then
// gives npos.
std::string Dirname(const std::string &path) { return path.substr(0, path.rfind('/')); }

// The folders the dynamic loader searches on this machine: those ldconfig
// reads, their other name under the merged /usr, and glibc's own.
std::set<std::string> LoaderDirs(const TempDir &dir)
{
    const std::string multiarch = BSK_LIBRARY_ARCHITECTURE;
    // These are in the set whatever ldconfig prints. Its status isn't checked, so they are also
    // what remains when it gives no output.
    std::set<std::string> dirs = {"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/lib/" + multiarch,
        "/usr/lib/" + multiarch};
    // -v prints the folders as they are scanned, while -N and -X keep it from rebuilding the cache
    // and from changing links, so the machine is left as it was.
    Result ldconfig = RunCommand({"/sbin/ldconfig", "-v", "-N", "-X"}, dir);
    std::istringstream lines(ldconfig.output);
    for (std::string line; std::getline(lines, line);) {
        // Folder lines start with a slash; the libraries found in them are indented below and are
        // skipped.
        if (line.empty() || line[0] != '/') continue;
        // "/usr/local/lib: (from ...)" is cut at its first colon to "/usr/local/lib".
        std::string folder = line.substr(0, line.find(':'));
        dirs.insert(folder);
        // "/usr/lib/x" also adds "/lib/x", and "/lib/x" also adds "/usr/lib/x". Paths are compared
        // as text later, so both spellings have to be there.
        dirs.insert(folder.rfind("/usr/", 0) == 0 ? folder.substr(4) : "/usr" + folder);
    }
    return dirs;
}

// Finds the package once for each test and gives the test its own temporary folder, as googletest
// builds a new fixture every time. A skip or a fatal failure in SetUp keeps the test's body from
// running, so the bodies can rely on the tool and the package being there.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dpkg_deb = Which("dpkg-deb");
        if (dpkg_deb.empty()) GTEST_SKIP() << "dpkg-deb is missing: no package to check";
        Result arch = RunCommand({Which("dpkg"), "--print-architecture"}, dir);
        ASSERT_EQ(arch.status, 0) << arch.error;
        // The output ends in a newline, which would otherwise land in the middle of the file name.
        architecture = arch.output.substr(0, arch.output.find('\n'));
        package = BSK_PACKAGE_DIR "/brellin-sink-socket_" BSK_VERSION "_" + architecture + ".deb";
        ASSERT_TRUE(Exists(package)) << package << ": the test PackageBuild builds it";
    }

    // dpkg-deb with these arguments after its option, the package last.
    Result DpkgDeb(const std::string &option, std::vector<std::string> after = {})
    {
        // The order is option, package, then the rest, as dpkg-deb expects: "-x", the package, the
        // target folder, or "-f", the package, the field names.
        std::vector<std::string> args = {dpkg_deb, option, package};
        args.insert(args.end(), after.begin(), after.end());
        return RunCommand(args, dir);
    }

    std::string Unpack()
    {
        std::string root = dir.File("root");
        Result unpacked = DpkgDeb("-x", {root});
        // A fatal assertion needs a function that returns void, so this one records the failure
        // and the caller goes on with the path.
        EXPECT_EQ(unpacked.status, 0) << unpacked.error;
        return root;
    }

    TempDir dir;
    std::string dpkg_deb;
    std::string architecture;
    std::string package;
};

// Each entry's path as installed, from `dpkg-deb -c`; a link's target cut off.
std::set<std::string> Paths(const std::string &listing)
{
    std::set<std::string> paths;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // The name is the listing's last column and starts with "./". Skipping two characters
        // drops the space and the dot: " ./usr/bin/bsk-run" becomes "/usr/bin/bsk-run".
        size_t start = line.find(" ./");
        if (start == std::string::npos) continue;
        std::string path = line.substr(start + 2);
        path = path.substr(0, path.find(" -> "));
        // Folders are listed with a slash at the end; "/usr/" is stored as "/usr", in the same
        // form as a file's path.
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        paths.insert(path);
    }
    return paths;
}

TEST_F(PackageTest, HoldsEveryFileAndNoLibraryOnTheLoadersPath)
{
    Result listing = DpkgDeb("-c");
    ASSERT_EQ(listing.status, 0) << listing.error;
    const std::set<std::string> paths = Paths(listing.output);
    const std::string examples = "/usr/share/brellin-sink-socket/examples/";
    for (const std::string &file : {
             // The entries are spelled out as std::string because a braced list in a for loop
             // needs one type throughout, and the ones joined with + are strings already.
             std::string("/usr/bin/bsk-run"),
             LIBDIR + "/brellind/plugins/libbrellin-sink-socket.so.0",
             LIBDIR + "/brellin-sink-socket/libbrellind.so.4",
             std::string("/usr/share/man/man1/bsk-run.1.gz"),
             std::string("/lib/systemd/system/bsk-run.service"),
             std::string("/etc/brellin-sink-socket/sink-socket.json"),
             examples + "sink-socket.json",
             examples + "service.json",
             examples + "bsk-run.service",
             examples + "viewer.html",
             std::string("/usr/share/doc/brellin-sink-socket/copyright"),
             std::string("/usr/share/doc/brellin-sink-socket/changelog.gz"),
         })
        EXPECT_EQ(paths.count(file), 1U) << file << " not in\n" << listing.output;

    // The stand-in would shadow the real daemon's library of the same name.
    const std::set<std::string> loader = LoaderDirs(dir);
    for (const std::string &path : paths) {
        // The plugin's own file, libbrellin-sink-socket, doesn't contain this text, so it isn't
        // held to the private folder.
        if (path.find("libbrellind") == std::string::npos) continue;
        EXPECT_EQ(loader.count(Dirname(path)), 0U) << path << " is on the loader's path";
        EXPECT_EQ(Dirname(path), LIBDIR + "/brellin-sink-socket") << path;
    }
    // Nothing links against these: no development links.
    for (const std::string &path : paths) EXPECT_NE(path.substr(path.size() - 3), ".so") << path;

    Result conffiles = DpkgDeb("-I", {"conffiles"});
    ASSERT_EQ(conffiles.status, 0) << conffiles.error;
    // The whole output is compared, so a second conffile fails the test as much as a missing one.
    EXPECT_EQ(conffiles.output, "/etc/brellin-sink-socket/sink-socket.json\n");
}

TEST_F(PackageTest, ControlDataNamesThePackageAndWhatItNeeds)
{
    // Asked for several fields, dpkg-deb prints "Name: value" lines; for a single field it would
    // print the bare value, which the split below could not read.
    Result fields = DpkgDeb("-f", {"Package", "Version", "Architecture", "Depends"});
    ASSERT_EQ(fields.status, 0) << fields.error;
    std::map<std::string, std::string> control;
    std::istringstream lines(fields.output);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) control[line.substr(0, colon)] = line.substr(colon + 2);
    }
    EXPECT_EQ(control["Package"], "brellin-sink-socket");
    EXPECT_EQ(control["Version"], BSK_VERSION);
    // A field that was not printed reads as an empty string through the map's operator[], so it
    // fails its comparison instead of throwing.
    EXPECT_EQ(control["Architecture"], architecture);

    // The libraries' packages with the versions their symbols need, as
    // dpkg-shlibdeps finds them; adduser for postinst; the daemon's library
    // is provided by the daemon or, for bsk-run, by the package itself.
    const std::string &depends = control["Depends"];
    // These are beginnings, not whole names: "libc6 (>= " asks for a version bound without fixing
    // the number, and "libssl3" also accepts a name with a suffix, such as libssl3t64.
    for (const char *needed : {"adduser", "libc6 (>= ", "libstdc++6 (>= ", "libssl3", "libnats"})
        EXPECT_NE(depends.find(needed), std::string::npos) << needed << " not in " << depends;
    EXPECT_EQ(depends.find("brellind"), std::string::npos) << depends;
}

// The commands that the maintainer scripts call, as stand-ins that log their
// arguments; `deb-systemd-helper was-enabled` answers as on a first install.
std::string StandIns(const TempDir &dir)
{
    std::string bin = dir.File("bin");
    mkdir(bin.c_str(), 0755);
    for (const char *name : {"adduser", "deluser", "delgroup", "getent", "systemctl",
             "deb-systemd-helper", "deb-systemd-invoke"}) {
        const std::string path = bin + "/" + name;
        // For adduser the script is: echo "adduser $*" >> calls.log. It prints nothing to its
        // caller and exits with echo's status, 0, so every query, was-enabled among them, is
        // answered with yes.
        WriteFile(path,
            std::string("#!/bin/sh\necho \"") + name + " $*\" >> " + dir.File("calls.log") + "\n");
        // The shell passes over a file on PATH that isn't executable and would go on to a real
        // command.
        chmod(path.c_str(), 0755);
    }
    return bin;
}

TEST_F(PackageTest, MaintainerScriptsManageTheUserAndTheUnit)
{
    const std::string control = dir.File("control");
    ASSERT_EQ(DpkgDeb("-e", {control}).status, 0);
    const std::string path = StandIns(dir) + ":/usr/bin:/bin";
    struct Case {
        const char *script;
        const char *argument;
        std::vector<std::string> calls;    // each a line of the log
        std::vector<std::string> nocalls;  // text no line may hold
    };
    // The arguments are those dpkg passes at each step. An upgrade requires no call but must not
    // stop the service, and removal must keep the user, which goes at purge.
    const std::vector<Case> cases = {
        {"postinst", "configure",
            {"adduser --system --group --quiet --home /nonexistent --no-create-home " + USER,
                "deb-systemd-helper enable bsk-run.service"},
            {"deluser"}},
        {"prerm", "upgrade", {}, {"stop"}},
        {"postrm", "remove", {"deb-systemd-helper mask bsk-run.service"}, {"deluser", "purge"}},
        {"postrm", "purge",
            {"deb-systemd-helper purge bsk-run.service", "deluser --quiet --system " + USER,
                "delgroup --quiet --system --only-if-empty " + USER},
            {"adduser"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.argument);
        std::remove(dir.File("calls.log").c_str());
        // Each case starts from an empty log, so a call made by an earlier script can't satisfy a
        // later one, and the file exists even when a script calls nothing.
        WriteFile(dir.File("calls.log"), "");
        struct stat info {};
        ASSERT_EQ(stat((control + "/" + c.script).c_str(), &info), 0);
        // The mask drops the file type bits: 0100755 becomes 0755.
        EXPECT_EQ(info.st_mode & 0777, 0755U);
        // env sets PATH for the script alone, not for the test. The shell is named here, so
        // options on the script's first line don't apply and -e is given again to stop at the
        // first failing command.
        Result run = RunCommand(
            {"/usr/bin/env", "PATH=" + path, "/bin/sh", "-e", control + "/" + c.script, c.argument},
            dir);
        EXPECT_EQ(run.status, 0) << run.error;
        // The newline in front lets the first logged line match too. Required calls are sought
        // between two newlines and must be the whole line; forbidden text is sought anywhere.
        const std::string calls = "\n" + ReadFile(dir.File("calls.log"));
        for (const std::string &call : c.calls)
            EXPECT_NE(calls.find("\n" + call + "\n"), std::string::npos) << call << " in" << calls;
        for (const std::string &text : c.nocalls)
            EXPECT_EQ(calls.find(text), std::string::npos) << text << " in" << calls;
    }
}

TEST_F(PackageTest, TheUnitRunsTheInstalledDriverAsTheServiceUser)
{
    // The newline put before each text ties it to the start of a line, but its end is open:
    // ExecStart ends in a space, so more arguments have to follow the configuration's path.
    const std::string unit = ReadFile(Unpack() + "/lib/systemd/system/bsk-run.service");
    for (const std::string &line : {
             std::string("ExecStart=/usr/bin/bsk-run --no-timestamps -c "
                         "/etc/brellin-sink-socket/sink-socket.json "),
             "User=" + USER,
             "Group=" + USER,
             std::string("RuntimeDirectory=brellin-sink-socket"),
             std::string("WorkingDirectory=/run/brellin-sink-socket"),
             std::string("WantedBy=multi-user.target"),
         })
        EXPECT_NE(unit.find("\n" + line), std::string::npos) << line << " not in\n" << unit;
}

TEST_F(PackageTest, BskRunRunsFromTheUnpackedTree)
{
    const std::string root = Unpack();
    const std::string bsk_run = root + "/usr/bin/bsk-run";
    // The children inherit this environment. With the variable set, the loader could find the
    // library elsewhere and hide a wrong search path in the program itself.
    unsetenv("LD_LIBRARY_PATH");
    Result version = RunCommand({bsk_run, "-V"}, dir);
    ASSERT_EQ(version.status, 0) << version.error;
    EXPECT_NE(version.output.find("host: "), std::string::npos) << version.output;
    EXPECT_NE(version.output.find("\nplugin: " BSK_VERSION), std::string::npos) << version.output;

    // The loader's own account: the stand-in comes from the package's folder.
    Result trace = RunCommand({"/usr/bin/env", "LD_TRACE_LOADED_OBJECTS=1", bsk_run}, dir);
    ASSERT_EQ(trace.status, 0) << trace.error;
    // The loader prints the path unresolved, with ".." in it. LIBDIR without "/usr" follows, as in
    // root/usr/bin/../lib/ and so on.
    EXPECT_NE(trace.output.find("libbrellind.so.4 => " + root + "/usr/bin/.." + LIBDIR.substr(4) +
                                "/brellin-sink-socket/"),
        std::string::npos)
        << trace.output;

    // The default configuration is the conffile in /etc, whatever the prefix.
    Result help = RunCommand({bsk_run, "-h"}, dir);
    EXPECT_NE(help.output.find("(default: /etc/brellin-sink-socket/sink-socket.json)"),
        std::string::npos)
        << help.output;
    // The file is named with -c because the default path points into the machine's own /etc, not
    // into the unpacked tree.
    Result check = RunCommand(
        {bsk_run, "--check", "-c", root + "/etc/brellin-sink-socket/sink-socket.json"}, dir);
    EXPECT_EQ(check.status, 0) << check.output << check.error;
}

TEST_F(PackageTest, LintianFindsNoError)
{
    const std::string lintian = Which("lintian");
    if (lintian.empty()) GTEST_SKIP() << "lintian is missing: scripts/install-deps --package";
    // Warnings leave the status at 0; tags of severity error make it nonzero. The deadline is
    // raised from the default 120 seconds to 280 for this run.
    Result run = RunCommand({lintian, "--fail-on", "error", package}, dir, 280s);
    EXPECT_EQ(run.status, 0) << run.output << run.error;
}

}  // namespace
