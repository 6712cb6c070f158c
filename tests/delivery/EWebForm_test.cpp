#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "delivery/EWebTools.h"
#include "delivery/EWebTransfer.h"
#include "tests/support/WebTestServer.h"

namespace {

// The test server's TLS side writes through plain socket writes: a client that hangs up (a
// refused certificate) must not end the test program with SIGPIPE.
const bool kSigPipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

struct AddressCase {
  const char* Name;
  const char* Text;
  TWebAddress Expected;
};

class WebAddressGrammar : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WebAddressGrammar, Parses) {
  const AddressCase& c = GetParam();
  TWebAddress a = ParseWebAddress(c.Text);
  EXPECT_EQ(a.Scheme, c.Expected.Scheme);
  EXPECT_EQ(a.User, c.Expected.User);
  EXPECT_EQ(a.Password, c.Expected.Password);
  EXPECT_EQ(a.Host, c.Expected.Host);
  EXPECT_EQ(a.Path, c.Expected.Path);
  EXPECT_EQ(a.Port, c.Expected.Port);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WebAddressGrammar,
    ::testing::Values(
        AddressCase{"HostOnly", " http://bugs.example.com ", {"http", "", "", "bugs.example.com", "", 0}},
        AddressCase{"Script", "http://www.example.com/cgi/upload.php", {"http", "", "", "www.example.com", "cgi/upload.php", 0}},
        AddressCase{"PortAtTheEnd", "https://127.0.0.1/mantis:8443", {"https", "", "", "127.0.0.1", "mantis", 8443}},
        AddressCase{"PortBeforeSlash", "http://host:81/", {"http", "", "", "host", "", 81}},
        AddressCase{"Credentials", "ftp://joe:secret@ftp.example.com/in",
                    {"ftp", "joe", "secret", "ftp.example.com", "in", 0}},
        AddressCase{"NoScheme", "proxy.lan:3128", {"", "", "", "proxy.lan", "", 3128}},
        // A port inside the address is read as a user: the port has an option of its own.
        AddressCase{"PortInside", "http://host:81/x", {"http", "host", "", "81", "x", 0}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(WebEncodings, UrlBase64EntitiesNames) {
  EXPECT_EQ(WebUrlEncode("a b&c=ü"), "a%20b%26c%3D%C3%BC");
  EXPECT_EQ(WebBase64("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(WebBase64(std::string(100, 'x')).find('\n'), std::string::npos);
  EXPECT_EQ(DecodeHtmlEntities("&lt;b&gt; &amp;lt; &quot;&apos;&nbsp;&#65;&#x41;"), "<b> &lt; \"' A&#x41;");
  EXPECT_EQ(MultipartQuotedName("a\"b\r\nc"), "a%22b%0D%0Ac");
  std::string b = NewMultipartBoundary();
  ASSERT_EQ(b.size(), 39u);
  EXPECT_EQ(b.substr(0, 27), std::string(27, '-'));
  EXPECT_EQ(b.find_first_not_of("0123456789ABCDEF", 27), std::string::npos);
  EXPECT_NE(b, NewMultipartBoundary());
}

TEST(WebBodySource, FindsTextAcrossPieceBordersOfFiles) {
  WebTempFolder folder;
  std::string bytes(70000, 'a');
  bytes.replace(65534, 4, "WXYZ");  // across the 64 KiB read border
  std::string path = folder.Write("big.bin", bytes);
  TBodySource body;
  body.AddText("head");
  body.AddFile(path, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(body.Contains("WXYZ"));
  EXPECT_TRUE(body.Contains("heada"));
  EXPECT_FALSE(body.Contains("WXYZW"));
  std::string all;
  char buf[1000];
  for (long n; (n = body.Read(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(all, "head" + bytes);
}

class FormUpload : public ::testing::Test {
 protected:
  void SetUp() override { SetWebSettings({5, 5, 20, "", 8u << 20}); }
  void TearDown() override { SetWebSettings({}); }

  TUploadRequest Request(const HttpTestServer& server, std::vector<std::string> files) {
    TUploadRequest r;
    r.Host = "127.0.0.1";
    r.Port = static_cast<uint16_t>(server.Port());
    r.Path = "cgi/upload.php";
    r.Files = std::move(files);
    for (const std::string& f : r.Files) r.DisplayNames.push_back(f.substr(f.find_last_of('/') + 1));
    r.Progress = [this](int kind, int64_t total, int64_t done) { progress.push_back({kind, total, done}); };
    return r;
  }

  struct Step {
    int Kind;
    int64_t Total, Done;
  };
  std::vector<Step> progress;
  WebTempFolder folder;
};

TEST_F(FormUpload, BodyIsTheDesignedBytes) {
  HttpTestServer server;
  std::string zip("PK\x03\x04\0\r\n--binary", 15);
  TUploadRequest r = Request(server, {folder.Write("BugReport.zip", zip), folder.Write("Screenshot.png", "png")});
  r.Fields = {"Product=Zelk", "Quote\"Name=two\r\nlines", "Empty="};
  r.User = "joe";
  r.Password = "p:w";
  std::string text;
  ASSERT_EQ(UploadHttp(r, text), 0) << text;
  ASSERT_EQ(server.RequestCount(), 1u);
  HttpRequestRecord req = server.Request(0);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/cgi/upload.php");
  EXPECT_EQ(req.Header("User-Agent"), "TarvexLog");
  EXPECT_EQ(req.Header("Authorization"), "Basic am9lOnA6dw==");
  EXPECT_FALSE(req.HasHeader("Accept"));
  EXPECT_FALSE(req.HasHeader("Expect"));
  std::string type = req.Header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  std::string b = type.substr(30);
  std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"Product\";\r\n\r\nZelk\r\n" +
                         "--" + b + "\r\nContent-Disposition: form-data; name=\"Quote%22Name\";\r\n\r\ntwo\r\nlines\r\n" +
                         "--" + b + "\r\nContent-Disposition: form-data; name=\"Empty\";\r\n\r\n\r\n" +
                         "--" + b + "\r\nContent-Disposition: form-data; name=\"tl_upload_file_0\"; filename=\"BugReport.zip\";\r\n" +
                         "Content-Type: application/octet-stream\r\n\r\n" + zip + "\r\n" +
                         "--" + b + "\r\nContent-Disposition: form-data; name=\"tl_upload_file_1\"; filename=\"Screenshot.png\";\r\n" +
                         "Content-Type: application/octet-stream\r\n\r\npng\r\n" + "--" + b + "--\r\n";
  EXPECT_EQ(req.Body, expected);
  // Progress: before connecting, connected, then pieces up to the whole length.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[0].Kind, 0);
  EXPECT_EQ(progress[1].Kind, 1);
  EXPECT_EQ(progress.back().Kind, 2);
  EXPECT_EQ(progress.back().Done, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(progress.back().Total, static_cast<int64_t>(expected.size()));
}

TEST_F(FormUpload, MissingSecondFileKeepsTheNumbers) {
  HttpTestServer server;
  TUploadRequest r = Request(server, {folder.Write("a.zip", "A"), folder.Path() + "/gone.png", folder.Write("c.txt", "C")});
  std::string text;
  ASSERT_EQ(UploadHttp(r, text), 0) << text;
  WebFormRequest form = ParseFormRequest(server.Request(0));
  ASSERT_EQ(form.Parts.size(), 2u);
  EXPECT_EQ(form.Parts[0].Name, "tl_upload_file_0");
  EXPECT_EQ(form.Parts[1].Name, "tl_upload_file_2");
  EXPECT_EQ(form.Parts[1].Value, "C");
}

struct FailureCase {
  const char* Name;
  HttpResponse Answer;
  int Result;
  const char* Text;
};

class FormUploadFailure : public FormUpload, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FormUploadFailure, GivesTheDesignedResult) {
  HttpTestServer server;
  server.SetDefault(GetParam().Answer);
  TUploadRequest r = Request(server, {folder.Write("BugReport.zip", "zip")});
  std::string text;
  EXPECT_EQ(UploadHttp(r, text), GetParam().Result);
  EXPECT_EQ(text, GetParam().Text);
}

HttpResponse Raw(std::string bytes) {
  HttpResponse r;
  r.Mode = HttpResponse::Behaviour::Raw;
  r.Body = std::move(bytes);
  return r;
}

HttpResponse Mode(HttpResponse::Behaviour mode, std::string body = "0123456789") {
  HttpResponse r;
  r.Mode = mode;
  r.Body = std::move(body);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FormUploadFailure,
    ::testing::Values(
        FailureCase{"Status500", HttpResponse::With(500, "Internal Server Error", "text/html", "x"), 500,
                    "Internal Server Error"},
        FailureCase{"Redirect302IsAResult", HttpResponse::With(302, "Found", "text/html", ""), 302, "Found"},
        FailureCase{"GarbageStatusLine", Raw("HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"), kUnparseableStatus, ""},
        FailureCase{"NotHttpAtAll", Raw("hello there\r\n\r\n"), kUnparseableStatus, ""},
        FailureCase{"ClosedWithoutAnswer", Mode(HttpResponse::Behaviour::CloseWithoutAnswer), 12152,
                    "The server response could not be parsed."},
        FailureCase{"DroppedMidBody", Mode(HttpResponse::Behaviour::DropMidBody), 12030,
                    "The connection with the server has been terminated."}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(FormUpload, StalledServerTimesOut) {
  SetWebSettings({5, 1, 20, "", 8u << 20});
  SinkServer server(true);
  TUploadRequest r;
  r.Host = "127.0.0.1";
  r.Port = static_cast<uint16_t>(server.Port());
  r.Files = {folder.Write("BugReport.zip", "zip")};
  std::string text;
  EXPECT_EQ(UploadHttp(r, text), 12002);
  EXPECT_EQ(text, "The request has timed out.");
}

TEST_F(FormUpload, HttpsChecksTheCertificateUnlessTrustedByItsCaFile) {
  if (!HttpTestServer::TlsAvailable()) GTEST_SKIP() << "built without TLS";
  HttpTestServerOptions o;
  o.Tls = true;
  HttpTestServer server(o);
  TUploadRequest r = Request(server, {folder.Write("BugReport.zip", "zip")});
  r.Https = true;
  std::string text;
  EXPECT_EQ(UploadHttp(r, text), 12045);
  EXPECT_EQ(server.RequestCount(), 0u);
  SetWebSettings({5, 5, 20, folder.Write("ca.pem", server.CertificatePem()), 8u << 20});
  EXPECT_EQ(UploadHttp(r, text), 0) << text;
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(FormUpload, ThroughTheProxyWithItsCredentials) {
  HttpTestServer server;
  RecordingProxy proxy;
  TUploadRequest r = Request(server, {folder.Write("BugReport.zip", "zip")});
  r.Proxy = {"127.0.0.1", static_cast<uint16_t>(proxy.Port()), "pu", "pp"};
  std::string text;
  ASSERT_EQ(UploadHttp(r, text), 0) << text;
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  EXPECT_EQ(proxy.RequestLines()[0], "POST http://127.0.0.1:" + std::to_string(server.Port()) + "/cgi/upload.php HTTP/1.1");
  EXPECT_EQ(proxy.Authorizations()[0], "Basic " + WebBase64("pu:pp"));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(FormUpload, RefusedProxyIsItsOwnCode) {
  HttpTestServer server;
  TUploadRequest r = Request(server, {folder.Write("BugReport.zip", "zip")});
  r.Proxy = {"127.0.0.1", static_cast<uint16_t>(RefusedLoopbackPort()), "", ""};
  std::string text;
  EXPECT_EQ(UploadHttp(r, text), 12165);
}

// The whole route: options in, warning out.
class WebRoute : public FormUpload {
 protected:
  void SetUp() override {
    FormUpload::SetUp();
    ClearWarning();
  }
  TTarvexModuleOptions options;
  TDeliveryContext context;
};

TEST_F(WebRoute, RefusedPortIsWarned) {
  options.SetWebMode(wmHttp);
  options.SetWebAddress("http://127.0.0.1/upload.php");
  options.SetWebServerPort(static_cast<uint32_t>(RefusedLoopbackPort()));
  context.Options = &options;
  context.Attachments = {folder.Write("BugReport.zip", "zip")};
  EXPECT_FALSE(SendWebReport(context));
  EXPECT_EQ(LastWarningCode(), eeWebHTTPError);
  EXPECT_EQ(LastWarningText(), "HTTP error code: 12029 (The attempt to connect to the server failed.)");
}

TEST_F(WebRoute, CustomFieldsAreAskedOnEveryAttempt) {
  HttpTestServer server;
  int asked = 0;
  TTarvexEventHandlers handlers;
  handlers.CustomWebFieldsRequest = [&](const TTarvexExceptionRecord&, std::vector<std::string>& f) {
    f.push_back("Attempt=" + std::to_string(++asked));
  };
  int id = RegisterEventHandlers(handlers);
  options.SetWebMode(wmHttp);
  options.SetWebAddress("http://127.0.0.1/upload.php");
  options.SetWebServerPort(static_cast<uint32_t>(server.Port()));
  options.SetProxyServerPort(8080);  // no proxy address: no proxy
  context.Options = &options;
  EXPECT_TRUE(SendWebReport(context));
  EXPECT_TRUE(SendWebReport(context));
  UnregisterEventHandlers(id);
  ASSERT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(ParseFormRequest(server.Request(0)).Fields, (WebFieldList{{"Attempt", "1"}}));
  EXPECT_EQ(ParseFormRequest(server.Request(1)).Fields, (WebFieldList{{"Attempt", "2"}}));
  EXPECT_EQ(server.Request(0).Target, "/upload.php");
}

}  // namespace
