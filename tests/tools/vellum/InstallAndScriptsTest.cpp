// The parts a user meets before the tool itself: the scripts' --help, the installation and the
// Debian package, the versions, and what a taken port tells. They live in the tool's suite
// because they are run from the shell as the tool is.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ToolRun.h"

namespace {

using namespace kelvane::tooltest;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

using InstallAndScriptsTest = TToolTest;

const fs::path kSource = KELVANE_SOURCE_PATH;
// cmake --install and cpack take their files from this build tree, so it has to be built before
// these tests run.
const fs::path kBuild = KELVANE_BINARY_PATH;

// Runs a shell command in the test's folder without a terminal; stdout and stderr together.
TRun Shell(const fs::path& folder, const std::string& command) {
  // setsid gives the command a session without a controlling terminal, so it cannot ask anything
  // through /dev/tty; -w waits for it and hands on its exit status. The command is quoted as one
  // argument, which leaves its pipes and && to the inner sh, and the redirections outside cover
  // everything it runs.
  const std::string line =
      "cd " + Quote(folder.string()) + " && setsid -w sh -c " + Quote(command) + " </dev/null 2>&1";
  std::FILE* pipe = ::popen(line.c_str(), "r");
  TRun run;
  if (pipe == nullptr) return run;
  char buffer[4096];
  // The output is read to its end before pclose; closing earlier could stop a command that is
  // still writing.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal gives -1, which no exit status (0 to 255) can equal.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The scripts are found by their "#!" start, not by a list or an extension, so a new one directly
// in these three folders is tested without a change here.
TEST_F(InstallAndScriptsTest, EveryScriptAnswersHelpWithItsUsageAndDoesNothingElse) {
  std::vector<fs::path> scripts;
  for (const char* folder : {"scripts", "bench", "deploy"})
    for (const fs::directory_entry& entry : fs::directory_iterator(kSource / folder))
      if (entry.is_regular_file() && ReadFile(entry.path()).rfind("#!", 0) == 0)
        scripts.push_back(entry.path());
  // Guards against a search that finds too little: with an empty list the loop below would pass
  // without testing anything.
  ASSERT_GE(scripts.size(), 12u);
  const fs::path work = dir_ / "cwd";
  // The scripts run in an empty folder, so anything they create in the current folder shows at
  // once.
  fs::create_directories(work);
  for (const fs::path& script : scripts) {
    SCOPED_TRACE(script.string());
    // A script that does not know --help would run for real: it is not run at all.
    const std::string text = ReadFile(script);
    // ASSERT leaves the whole test at the first failure, so neither this script nor the ones after
    // it are run.
    ASSERT_TRUE(text.find("--help") != std::string::npos ||
                text.find("argparse.ArgumentParser") != std::string::npos)
        << "no --help handling";
    for (const char* flag : {"--help", "-h"}) {
      // A script that hangs is ended after 60 seconds, and timeout's own status 124 then fails the
      // check for 0.
      const TRun run = Shell(work, "timeout 60 " + Quote(script.string()) + " " + flag);
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_THAT(run.out, ::testing::ContainsRegex("[Uu]sage: .*" + script.filename().string()));
      EXPECT_TRUE(fs::is_empty(work)) << "it made files where it ran";
    }
  }
  // --help is taken before any value: never as a folder, a port or a number of seconds.
  for (const char* command : {"scripts/site.sh --help", "scripts/run.sh --port --help",
                              "scripts/fuzz.sh --help", "deploy/run-cluster.sh --port 9 --help"}) {
    SCOPED_TRACE(command);
    // Only the folder is quoted, because the command holds options after the script's path; quoted
    // as a whole it would be taken for one file name with spaces.
    const TRun run = Shell(work, Quote(kSource.string()) + "/" + command);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::is_empty(work));
  }
  TRun run = Shell(work, (kSource / "scripts/fuzz.sh").string() + " soon");
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.out, HasSubstr("a whole number, not \"soon\""));
  // "80x" begins with a valid port, so a check that read only the leading digits would let it
  // through.
  run = Shell(work, (kSource / "scripts/run.sh").string() + " --port 80x");
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.out, HasSubstr("--port takes a number from 1 to 65535"));
}

TEST_F(InstallAndScriptsTest, InstallPutsTheProgramsAndTheModuleUnderThePrefix) {
  const fs::path prefix = dir_ / "prefix";
  // The prefix lies in the test's folder, so the installation touches nothing on the system.
  TRun run = Shell(
      dir_, "cmake --install " + Quote(kBuild.string()) + " --prefix " + Quote(prefix.string()));
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* program : {"vellum", "webhost"}) {
    const TRun version = Shell(dir_, Quote((prefix / "bin" / program).string()) + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(program) + " " + KELVANE_VERSION + "\n");
  }
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib/kelvane-guide/KelvaneGuide.so"));
  EXPECT_EQ(ReadFile(prefix / "lib/kelvane-guide/templates/TWebMainForm.html"),
            ReadFile(kSource / "templates/TWebMainForm.html"));
  // The installed tool works on its own.
  WriteFile(dir_ / "t.json", R"({"fields": [{"name": "a", "type": "integer"}]})");
  // The pipe binds tighter than &&, so create runs first and only insert reads the record. The
  // output must be insert's line alone, so create has to be silent.
  run = Shell(dir_, Quote((prefix / "bin/vellum").string()) +
                        " create . t t.json && echo '{\"a\": 1}' | " +
                        Quote((prefix / "bin/vellum").string()) + " insert . t");
  EXPECT_EQ(run.out, "1 record inserted\n");

  // The installed host serves the installed module from a module folder with a book.
  const fs::path site = dir_ / "site";
  // The module folder is copied so that the book can be put beside the module without altering the
  // installed files.
  fs::create_directories(site);
  fs::copy(prefix / "lib/kelvane-guide", site, fs::copy_options::recursive);
  WriteFile(site / "files/book/txt/p1.txt", "a page about rivers");
  WriteFile(site / "files/book/pdf/p1.pdf", "%PDF-1.4");
  // Port 0 lets the system choose a free port, which is then read from the host's log. The log is
  // polled up to 100 times, 0.1 seconds apart, so a start may take about 10 seconds. The closing
  // wait keeps the command from returning while the host still uses the folder, and timeout ends a
  // host that was never killed.
  run = Shell(
      dir_, "timeout 30 " + Quote((prefix / "bin/webhost").string()) + " --module " +
                Quote((site / "KelvaneGuide.so").string()) +
                " --listen 127.0.0.1:0 > host.log 2>&1 & host=$!\n"
                "for i in $(seq 100); do grep -q listening host.log && break; sleep 0.1; done\n"
                "port=$(sed -n 's|^listening on http://127.0.0.1:\\([0-9]*\\)/$|\\1|p' host.log)\n"
                "curl -s -m 10 http://127.0.0.1:$port/ | grep -o '<title>[^<]*'\n"
                "kill $host; wait $host");
  // grep stops before the next "<", so the closing tag is not in the output.
  EXPECT_EQ(run.out, "<title>Guide search\n");
}

// The service's part of the layout under a scratch prefix: manual pages made from the
// programs' own help, the package's documents, a unit that systemd accepts without a remark,
// the settings, and a module folder of links that serves a book when the host is started
// exactly as the unit's command line says.
TEST_F(InstallAndScriptsTest, InstallLaysOutTheServiceAndItsCommandLineServesTheModuleFolder) {
  const fs::path prefix = dir_ / "prefix";
  TRun run = Shell(
      dir_, "cmake --install " + Quote(kBuild.string()) + " --prefix " + Quote(prefix.string()));
  ASSERT_EQ(run.status, 0) << run.out;

  // Every command of the tool's --help has its part in the manual page, and every option of
  // the host's.
  const TRun vellumPage =
      Shell(dir_, "gzip -dc " + Quote((prefix / "share/man/man1/vellum.1.gz").string()));
  ASSERT_EQ(vellumPage.status, 0) << vellumPage.out;
  const TRun help = Shell(dir_, Quote((prefix / "bin/vellum").string()) + " --help");
  int commands = 0;
  for (const std::string& line : help.Lines()) {
    if (line.rfind("  vellum ", 0) != 0) continue;
    const std::string command = line.substr(9, line.find(' ', 9) - 9);
    EXPECT_NE(vellumPage.out.find("\n.SS " + command + "\n"), std::string::npos) << command;
    ++commands;
  }
  EXPECT_GE(commands, 10);
  // The help topics are sections of the page, their lines kept and roff's escape character
  // written twice (a lone backslash would eat the letter after it).
  EXPECT_THAT(vellumPage.out, HasSubstr("\n.SH FILTERS\n"));
  EXPECT_THAT(vellumPage.out, HasSubstr("IN blurb): every word occurs in the field"));
  EXPECT_THAT(vellumPage.out, HasSubstr("\n.SH FIELD TYPES\n"));
  EXPECT_THAT(vellumPage.out, HasSubstr("\"line one\\\\r\\\\nline two\""));
  const TRun hostPage =
      Shell(dir_, "gzip -dc " + Quote((prefix / "share/man/man1/webhost.1.gz").string()) +
                      " | MANWIDTH=200 man -l - 2>/dev/null");
  for (const char* option :
       {"--module PATH", "--listen ADDR:PORT", "--access-log", "--request-timeout SECONDS"})
    EXPECT_THAT(hostPage.out, HasSubstr(option));
  EXPECT_THAT(hostPage.out, HasSubstr("webhost " KELVANE_VERSION));
  EXPECT_EQ(
      Shell(dir_, "gzip -dc " + Quote((prefix / "share/doc/kelvane-guide/changelog.gz").string()) +
                      " | head -1")
          .out,
      "kelvane-guide (" KELVANE_VERSION ") unstable; urgency=medium\n")
      << "debian/changelog names the project's version";
  EXPECT_EQ(ReadFile(prefix / "share/doc/kelvane-guide/copyright"),
            ReadFile(kSource / "debian/copyright"));

  const fs::path unit = prefix / "lib/systemd/system/kelvane-guide.service";
  const fs::path state = prefix / "var/lib/kelvane-guide";
  const fs::path etc = prefix / "etc/kelvane-guide";
  const std::string unitText = ReadFile(unit);
  for (const std::string& line :
       {"ExecStart=" + (prefix / "bin/webhost").string() + " --module " +
            (state / "KelvaneGuide.so").string() + " --listen ${LISTEN} $WEBHOST_OPTIONS\n",
        "EnvironmentFile=" + (etc / "webhost.conf").string() + "\n",
        "ReadWritePaths=" + state.string() + "\n", std::string("User=kelvane-guide\n"),
        std::string("ProtectSystem=strict\n"), std::string("NoNewPrivileges=yes\n")})
    EXPECT_THAT(unitText, HasSubstr(line));
  EXPECT_THAT(unitText, ::testing::Not(HasSubstr("ExecReload")));
  if (Shell(dir_, "command -v systemd-analyze").status == 0) {
    run = Shell(dir_, "systemd-analyze verify --man=no " + Quote(unit.string()));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "") << "every line of the unit is taken as it is meant";
  }
  EXPECT_EQ(fs::read_symlink(state / "KelvaneGuide.so"),
            prefix / "lib/kelvane-guide/KelvaneGuide.so");
  EXPECT_EQ(fs::read_symlink(state / "templates"), prefix / "lib/kelvane-guide/templates");
  EXPECT_EQ(fs::read_symlink(state / "KelvaneGuide.conf"), etc / "KelvaneGuide.conf");
  EXPECT_EQ(ReadFile(etc / "webhost.conf"), ReadFile(kSource / "deploy/systemd/webhost.conf"));

  // The publisher's book and a setting, then the host as the unit starts it (its own port).
  WriteFile(state / "files/book/txt/p1.txt", "a page about rivers");
  WriteFile(state / "files/book/pdf/p1.pdf", "%PDF-1.4");
  WriteFile(etc / "KelvaneGuide.conf",
            ReadFile(etc / "KelvaneGuide.conf") + "MetricsAddresses=127.0.0.1\n");
  std::string command = unitText.substr(unitText.find("\nExecStart=") + 11);
  command = command.substr(0, command.find('\n'));
  run = Shell(
      dir_, "set -a; . " + Quote((etc / "webhost.conf").string()) +
                "; LISTEN=127.0.0.1:0\n"
                "timeout 30 " +
                command +
                " > host.log 2>&1 & host=$!\n"
                "for i in $(seq 100); do grep -q listening host.log && break; sleep 0.1; done\n"
                "port=$(sed -n 's|^listening on http://127.0.0.1:\\([0-9]*\\)/$|\\1|p' host.log)\n"
                "curl -s -m 10 http://127.0.0.1:$port/ | grep -o '<title>[^<]*'\n"
                "curl -s -m 10 http://127.0.0.1:$port/metrics | grep '^kelvane_book_image_pages '\n"
                "kill $host; wait $host; cat host.log");
  EXPECT_THAT(run.out, ::testing::StartsWith("<title>Guide search\nkelvane_book_image_pages 1\n"));
  EXPECT_THAT(run.out, HasSubstr("book image of 1 pages built"));
}

TEST_F(InstallAndScriptsTest, TheDebianPackageHoldsWhatIsInstalled) {
  const fs::path out = dir_ / "packages";
  TRun run = Shell(dir_, "cpack -G DEB --config " + Quote((kBuild / "CPackConfig.cmake").string()) +
                             " -B " + Quote(out.string()));
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<fs::path> packages;
  for (const fs::directory_entry& entry : fs::directory_iterator(out))
    if (entry.path().extension() == ".deb") packages.push_back(entry.path());
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_THAT(packages[0].filename().string(),
              ::testing::StartsWith(std::string("kelvane-guide_") + KELVANE_VERSION + "_"));
  run = Shell(dir_, "dpkg-deb -c " + Quote(packages[0].string()));
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* file :
       {" ./usr/bin/vellum\n", " ./usr/bin/webhost\n", " ./usr/lib/kelvane-guide/KelvaneGuide.so\n",
        " ./usr/lib/kelvane-guide/templates/TWebMainForm.html\n",
        " ./usr/share/man/man1/vellum.1.gz\n", " ./usr/share/man/man1/webhost.1.gz\n",
        " ./usr/share/doc/kelvane-guide/copyright\n",
        " ./usr/share/doc/kelvane-guide/changelog.gz\n",
        " ./usr/lib/systemd/system/kelvane-guide.service\n",
        " ./etc/kelvane-guide/KelvaneGuide.conf\n", " ./etc/kelvane-guide/webhost.conf\n",
        " ./var/lib/kelvane-guide/KelvaneGuide.so -> /usr/lib/kelvane-guide/KelvaneGuide.so\n",
        " ./var/lib/kelvane-guide/templates -> /usr/lib/kelvane-guide/templates\n",
        " ./var/lib/kelvane-guide/KelvaneGuide.conf -> /etc/kelvane-guide/KelvaneGuide.conf\n"})
    EXPECT_THAT(run.out, HasSubstr(file));
  // The unit names the installed paths and the service's own module folder under /var/lib.
  run = Shell(dir_, "dpkg-deb --fsys-tarfile " + Quote(packages[0].string()) +
                        " | tar -xO ./usr/lib/systemd/system/kelvane-guide.service");
  EXPECT_THAT(run.out, HasSubstr("\nExecStart=/usr/bin/webhost --module "
                                 "/var/lib/kelvane-guide/KelvaneGuide.so --listen ${LISTEN} "
                                 "$WEBHOST_OPTIONS\n"));
  EXPECT_THAT(run.out, HasSubstr("\nStateDirectory=kelvane-guide\n"));
  EXPECT_THAT(run.out, HasSubstr("\nEnvironmentFile=/etc/kelvane-guide/webhost.conf\n"));
  run = Shell(dir_,
              "dpkg-deb --ctrl-tarfile " + Quote(packages[0].string()) + " | tar -xO ./conffiles");
  EXPECT_EQ(run.out, "/etc/kelvane-guide/KelvaneGuide.conf\n/etc/kelvane-guide/webhost.conf\n");
  // No debug information in the programs; none of it is needed to run them.
  run = Shell(dir_, "dpkg-deb -x " + Quote(packages[0].string()) +
                        " stripped && for f in "
                        "stripped/usr/bin/vellum stripped/usr/bin/webhost "
                        "stripped/usr/lib/kelvane-guide/KelvaneGuide.so; do "
                        "readelf -S $f | grep -c ' .debug_' ; done");
  EXPECT_EQ(run.out, "0\n0\n0\n");
  // lintian, at its default level: no error and no warning.
  if (Shell(dir_, "command -v lintian").status != 0) {
    ADD_FAILURE() << "lintian is not installed (scripts/deps.sh installs it)";
  } else {
    run = Shell(dir_, "lintian " + Quote(packages[0].string()) +
                          " 2>&1 | grep -v '^running with root privileges'");
    EXPECT_EQ(run.out, "") << "lintian's errors and warnings";
  }
  run = Shell(dir_, "dpkg-deb -f " + Quote(packages[0].string()) + " Package Version Depends");
  EXPECT_THAT(run.out, HasSubstr("Package: kelvane-guide\n"));
  EXPECT_THAT(run.out, HasSubstr(std::string("Version: ") + KELVANE_VERSION + "\n"));
  // The host frames HTTP itself: no HTTP library is a dependency.
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("libmicrohttpd")));
  EXPECT_THAT(run.out, HasSubstr("libicu"));
  // The packed (stripped) programs run.
  run = Shell(dir_, "dpkg-deb -x " + Quote(packages[0].string()) +
                        " root && root/usr/bin/vellum "
                        "--version && root/usr/bin/webhost --version");
  EXPECT_EQ(run.out,
            std::string("vellum ") + KELVANE_VERSION + "\nwebhost " + KELVANE_VERSION + "\n");
}

TEST_F(InstallAndScriptsTest, ATakenPortNamesTheWayToChooseAnother) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  TRun run = Shell(dir_, "timeout 30 " + Quote(WEBHOST_PATH) + " --module " + Quote(MODULE_PATH) +
                             " --listen 127.0.0.1:" + port);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("Address already in use"));
  EXPECT_THAT(run.out, HasSubstr("choose another with --listen ADDR:PORT"));
  // It is told before the module starts: no book image was built.
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("book image")));
  // run.sh says so before it installs or builds anything.
  run =
      Shell(dir_, "timeout 30 " + Quote((kSource / "scripts/run.sh").string()) + " --port " + port);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("port " + port +
                                 " of 127.0.0.1 is in use by another program: "
                                 "choose another with scripts/run.sh --port N"));
  ::close(listener);
}

}  // namespace
