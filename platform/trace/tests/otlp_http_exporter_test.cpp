/*
 * Checks that OtlpHttpExporter::Create refuses unusable settings before any exporter exists, and
 * that Export after Shutdown fails without counting an attempt.
 */
#include <gtest/gtest.h>

#include "platform/trace/otlp_http_exporter.h"

namespace platform::trace {
namespace {

TEST(OtlpHttpExporterOptions, BadSettingsAreRefusedUpFront) {
  for (const char* endpoint : {"http://localhost:4318", "localhost", "localhost:", "localhost:0", "localhost:70000",
                               "local host:4318", ":4318", "host/x:4318", "[zz]:4318"}) {
    EXPECT_FALSE(OtlpHttpExporter::Create({.endpoint = endpoint}).ok()) << endpoint;
  }
  EXPECT_FALSE(OtlpHttpExporter::Create({.endpoint = "localhost:4318", .path = "v1/traces"}).ok());
  // A carriage return and line feed inside a value would end the header line and make the rest a
  // header of its own.
  EXPECT_FALSE(
      OtlpHttpExporter::Create({.endpoint = "localhost:4318", .headers = {{"X-Bad", "a\r\nInjected: 1"}}}).ok());
  auto ok = OtlpHttpExporter::Create({.endpoint = "[::1]:4318"});
  ASSERT_TRUE(ok.ok());
  // An unset path becomes /v1/traces.
  EXPECT_EQ((*ok)->Url(), "http://[::1]:4318/v1/traces");
}

TEST(OtlpHttpExporterOptions, ExportAfterShutdownFailsWithoutTouchingTheNetwork) {
  auto e = OtlpHttpExporter::Create({.endpoint = "127.0.0.1:9"});
  ASSERT_TRUE(e.ok());
  (*e)->Shutdown();
  std::vector<std::unique_ptr<SpanData>> batch;
  batch.push_back(std::make_unique<SpanData>());
  // The deadline lies five seconds ahead, so the failure comes from the shutdown and not from lack
  // of time.
  auto err = (*e)->Export(batch, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("shut down"), std::string::npos) << err.Text();
  EXPECT_EQ((*e)->GetStats().attempts, 0u);
  EXPECT_FALSE((*e)->Export({}, std::chrono::steady_clock::now()));  // nothing to send is no failure
}

}  // namespace
}  // namespace platform::trace
