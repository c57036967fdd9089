// The status page facing a network, as an engineer at the desk opens it: over HTTPS with a
// password, headless Chromium trusting the test's CA through a throwaway certificate database
// in a temporary HOME (never the machine's own store), logging in with the URL's credentials and
// showing the drivers, whose reads send the page's credentials; and a driver whose number two
// windows answer to, shown as the conflict it is.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "chromium.h"
#include "e2e_site.h"

namespace {

using testing_support::Chromium;
using testing_support::Process;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr int kWaitMs = 15000;

int Sh(const std::string& command) {
  Process p({"/bin/sh", "-c", command});
  return p.Wait(kWaitMs);
}

class HttpsPageTest : public testing_support::SiteTest {
 protected:
  void SetUp() override {
    if (!Chromium::Installed()) GTEST_SKIP() << "no " << Chromium::kBinary;
    if (Sh("command -v certutil >/dev/null") != 0) GTEST_SKIP() << "no certutil";
  }
  void TearDown() override {
    browser_.Stop();
    if (metrics_) {
      EXPECT_EQ(metrics_->Stop(), 0) << metrics_->Stderr();
    }
  }
  Chromium browser_;
  std::unique_ptr<Process> metrics_;
};

TEST_F(HttpsPageTest, ThePageOpensOverHttpsWithAPasswordAndShowsTheDrivers) {
  const std::string d = dir_.str();
  ASSERT_EQ(Sh("cd " + d +
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
               "-nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=kirn-test-ca 2>/dev/null && "
               "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout s.key "
               "-out s.csr -subj /CN=127.0.0.1 2>/dev/null && "
               "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in s.csr "
               "-CA ca.pem -CAkey ca.key -CAcreateserial -out s.pem -days 2 -extfile ext "
               "2>/dev/null && htpasswd -nbBC 10 desk secret > users"),
            0);
  // The throwaway database: only this test's HOME, and only its CA.
  const std::string home = d + "/home";
  ASSERT_EQ(Sh("mkdir -p " + home + "/.pki/nssdb && certutil -d sql:" + home +
               "/.pki/nssdb -N --empty-password && certutil -d sql:" + home +
               "/.pki/nssdb -A -n kirn-test-ca -t C,, -i " + d + "/ca.pem"),
            0);
  std::string hash = ReadFile(dir_.path() / "users");
  hash = hash.substr(hash.find(':') + 1);
  hash = hash.substr(0, hash.find('\n'));
  WriteFile(dir_.path() / "web.yml",
            "tls_server_config: {cert_file: s.pem, key_file: s.key}\n"
            "basic_auth_users:\n  desk: '" +
                hash + "'\n");
  WriteSimulationSite();
  auto serve = StartServe();
  auto driver = StartDriver(*serve);
  int port = 0;
  metrics_ = StartMetrics(&port, {"--web-config", d + "/web.yml"}, "https");
  ASSERT_GT(port, 0);

  ASSERT_TRUE(browser_.Start(1280, 760, home)) << browser_.error() << browser_.Log();
  // The login, then the page at its own address (a page whose address holds credentials may
  // not fetch from it): the browser keeps the password for the server, as after a login box.
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(browser_.Navigate("https://desk:secret@127.0.0.1:" + std::to_string(port) + "/"))
      << browser_.error();
  ASSERT_TRUE(browser_.Navigate(origin + "/")) << browser_.error();
  EXPECT_TRUE(
      browser_.WaitFor("document.querySelector('article[data-driver=\"12\"]') !== null", kWaitMs))
      << browser_.EvalText("document.body.innerText") << "\nstatus: "
      << browser_.EvalText(
             "(() => { const x = new XMLHttpRequest(); x.open('GET', '/api/status', "
             "false); x.send(); return x.status + ' ' + x.responseText.slice(0, 200); })()")
      << metrics_->Stderr();
  EXPECT_EQ(browser_.EvalText("location.protocol"), "https:");
  EXPECT_TRUE(browser_.Screenshot(std::string(PAGE_SCREENSHOT_DIR) + "/page_https.png", false))
      << browser_.error();
  EXPECT_EQ(driver->Stop(5000), 0);
}

// Two windows that answer as driver 12 (a copy of the site started by mistake): the overview
// says so on the driver's card instead of showing either.
TEST_F(HttpsPageTest, TwoWindowsAsOneDriverShowOnTheOverview) {
  WriteSimulationSite();
  testing_support::TempDir copy;
  WriteFile(copy.path() / "DEV_012.INI",
            "[Controller]\nSimulation=1\n[Routers]\nRouter_A=201,1,16\n");
  WriteFile(copy.path() / "DEV_201.INI", "[Database]\nDatabaseSize_0=32\nDatabaseSize_1=16\n");
  auto serve = StartServe();
  auto driver = StartDriver(*serve);
  std::vector<std::string> env = Env();
  env.push_back("KIRN_WINDIR=" + copy.str());
  Process second({XARVEL_BIN, "12"}, env);
  ASSERT_TRUE(serve->WaitForOutput("register 201 ", kWaitMs)) << serve->Stdout();
  int port = 0;
  metrics_ = StartMetrics(&port);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(browser_.Start(1280, 760)) << browser_.error() << browser_.Log();
  ASSERT_TRUE(browser_.Navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_TRUE(
      browser_.WaitFor("(document.querySelector('article[data-driver=\"12\"]') || "
                       "{textContent: ''}).textContent.includes('Two windows answer as "
                       "this driver')",
                       kWaitMs))
      << browser_.EvalText("document.body.innerText");
  EXPECT_TRUE(browser_.Screenshot(std::string(PAGE_SCREENSHOT_DIR) + "/page_conflict.png", false))
      << browser_.error();
  EXPECT_EQ(second.Stop(5000), 0);
  EXPECT_EQ(driver->Stop(5000), 0);
}

}  // namespace
