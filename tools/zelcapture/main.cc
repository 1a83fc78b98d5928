// SPDX-License-Identifier: LGPL-2.1-or-later
// zelcapture: initialise the library, list the sensors, connect, capture one fingerprint with
// a prompt and a progress line, and write it as BMP and PNG (or, with --raw, its raw channels
// as a raw capture file).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "command_line_options.h"
#include "image_files.h"
#include "quality_words.h"
#include "raw_capture_file.h"
#include "zelQUARNE_Sensor.h"

namespace {

using zelcapture::Options;

// Runs one capture from start to end: read the options, start the library, list the sensors, open
// the chosen one, wait for a swipe, then write the result. Each stage that fails returns its own
// exit code through a helper that prints the reason to standard error. A session object undoes the
// library start and the sensor opening on every return from main, while the captured record is
// released by hand on each path after the wait. The wait polls the library and reports a time-out
// by returning the status that still says pending. The numeric values are what callers of the
// program see, so they must stay in step with the help text.
enum Exit : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoLibrary = 2,
  kExitNoSensor = 3,
  kExitTimeout = 4,
  kExitCaptureFailed = 5,
  kExitRejected = 6,
  kExitWriteFailed = 7,
};

std::string statusText(ZELQUARNE_SENSOR_STATUS status) {
  char text[256];
  zelStatusToString(status, text, sizeof text);
  return std::string(text) + " (status " + std::to_string(status) + ")";
}

// Returns the code it was given, so that a caller can report and leave in one statement.
int fail(int code, const std::string& line) {
  std::fprintf(stderr, "zelcapture: %s\n", line.c_str());
  return code;
}

// Every sensor the connection kinds reach, by number; the handles are closed again.
std::vector<std::string> listSensors(uint32_t kinds) {
  std::vector<std::string> names;
  // Numbers start at 1 and the search ends at the first one that does not open, so entry i of the
  // result is sensor i + 1. At most nine are listed.
  for (uint32_t n = 1; n <= 9; ++n) {
    ZELQUARNE_SENSOR_HANDLE h = nullptr;
    if (zelOpenSensor(kinds, n, 1, &h) != ZELQUARNE_SENSOR_OK) break;
    char config[512] = "";
    // A sensor without a description still gets an entry; skipping it would shift the numbers of
    // those after it.
    if (zelGetSensorConfiguration(h, config, sizeof config) != ZELQUARNE_SENSOR_OK)
      std::snprintf(config, sizeof config, "(no description)");
    names.emplace_back(config);
    zelCloseSensor(h);
  }
  return names;
}

// Owns the library start and the open sensor for the length of main. The sensor is closed before
// the library is shut down, and each step runs only if its counterpart succeeded.
struct Session {
  ZELQUARNE_SENSOR_HANDLE handle = nullptr;
  bool initialised = false;
  ~Session() {
    if (handle != nullptr) zelCloseSensor(handle);
    if (initialised) zelUninitialize();
  }
};

// Waits for the print: 103, 104 after the time-out, or the failure.
ZELQUARNE_SENSOR_STATUS awaitSwipe(ZELQUARNE_SENSOR_HANDLE handle, ZELQUARNE_FINGERPRINT* record,
                                   const Options& options) {
  ZELQUARNE_SENSOR_STATUS status = options.raw ? zelRawCapture(handle, record) : zelCapture(handle, record);
  // Anything but pending is already a final answer, so neither the prompt nor the loop is needed.
  if (status != ZELQUARNE_SENSOR_printPending) return status;
  // A progress line that rewrites itself only makes sense on a terminal; a pipe or a file
  // gets one plain line whenever the shown state changes.
  const bool terminal = zel::tools::standardOutputIsTerminal();
  if (!options.quiet) {
    if (options.timeoutSeconds != 0)
      std::printf("Swipe a finger across the sensor now (waiting up to %u s).\n", options.timeoutSeconds);
    else
      std::printf("Swipe a finger across the sensor now.\n");
    // Without the flush, the prompt could stay in the buffer when output goes to a pipe.
    std::fflush(stdout);
  }
  // A steady clock keeps the limit right when the system time is changed during the wait.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(options.timeoutSeconds);
  // -1 means that no progress line has been shown yet; it forces the first one and later tells
  // whether a line needs ending.
  int lastShown = -1;
  bool fingerShown = false;
  while (status == ZELQUARNE_SENSOR_printPending) {
    const auto waited = std::chrono::steady_clock::now() - start;
    // Leaving here keeps status at pending, which is how main recognises a time-out. With a limit
    // of 0 only a status change ends the loop.
    if (options.timeoutSeconds != 0 && waited >= limit) break;
    ZELQUARNE_FINGER_POSITION position{};
    position.m_version = ZELQUARNE_RECORD_VERSION;
    // A failed position query counts as no finger and does not end the wait.
    const bool finger = zelGetFingerPosition(handle, &position) == ZELQUARNE_SENSOR_OK &&
                        position.fingerPresent == ZELQUARNE_SENSOR_yes;
    const int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    // A terminal is refreshed each second, other output when the tens of seconds change: going
    // from 9 to 10 s prints a line, 10 to 11 s does not. A finger arriving or leaving shows at
    // once in both.
    const bool changed = terminal ? seconds != lastShown || finger != fingerShown
                                  : finger != fingerShown || lastShown < 0 || seconds / 10 != lastShown / 10;
    if (!options.quiet && changed) {
      // The carriage return does not erase the old line, so trailing blanks cover the finger text
      // once it no longer applies.
      const char* fingerText = finger ? "  (finger on the sensor)   " : "                           ";
      if (!terminal) fingerText = finger ? "  (finger on the sensor)" : "";
      if (options.timeoutSeconds != 0)
        std::printf("%s  waiting for the swipe: %3d s of %u s%s%s", terminal ? "\r" : "", seconds,
                    options.timeoutSeconds, fingerText, terminal ? "" : "\n");
      else
        std::printf("%s  waiting for the swipe: %3d s%s%s", terminal ? "\r" : "", seconds, fingerText,
                    terminal ? "" : "\n");
      // The terminal form has no newline, so it would not appear until flushed.
      std::fflush(stdout);
      lastShown = seconds;
      fingerShown = finger;
    }
    // Polls five times as often while a finger is present.
    std::this_thread::sleep_for(std::chrono::milliseconds(finger ? 10 : 50));
    status = zelCaptureStatus(handle, record);
  }
  // Ends the rewritten line, so that later messages start on a line of their own.
  if (!options.quiet && lastShown >= 0 && terminal) std::printf("\n");
  // The capture is still running in the library after a time-out and has to be stopped; the
  // returned status stays pending for the caller.
  if (status == ZELQUARNE_SENSOR_printPending) zelStopCapture(handle);
  return status;
}

// What a refused service (-5) needs: the one cause the library finds, with its remedy.
std::string refusedServiceText() {
  uint32_t cause = ZELQUARNE_SERVICE_badSignature;
  // When the check itself fails, the cause is set back to the bad-signature case, so the text
  // below never depends on a half-finished answer.
  if (zelCheckService(&cause) != ZELQUARNE_SENSOR_OK) cause = ZELQUARNE_SERVICE_badSignature;
  switch (cause) {
    case ZELQUARNE_SERVICE_notRegistered:
      return "zelFPService is not registered (status -5): register the installed service as root with "
             "\"zelFPService register --account ACCOUNT\", ACCOUNT being the one it runs as";
    case ZELQUARNE_SERVICE_untrustedKey:
      return "zelFPService is not signed by the key this library trusts (status -5): install the public "
             "key of the key that signed it as the trusted key (trusted_key.pem of the installation, or "
             "the file ZEL_TRUSTED_KEY names)";
    case ZELQUARNE_SERVICE_notTheService:
      return "the zelFPService that runs is not the registered program under its registered account "
             "(status -5): restart the registered service (\"systemctl restart zelFPService\"), or "
             "register it again with the account it runs as (\"zelFPService register --account "
             "ACCOUNT\")";
    case ZELQUARNE_SERVICE_trusted:
      // Trusted by now: it was re-registered or restarted since zelInitialize looked.
      return "zelFPService was not trusted a moment ago but is now (status -5): try again";
    default:
      return "zelFPService's program has no valid signature (status -5): sign it again with zel_sign, "
             "or reinstall it";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!zelcapture::parseCommandLine(args, &options, &error)) return fail(kExitUsage, error);
  // Help and version are answered before the library is started, so they work without the service;
  // help wins if both are given.
  if (options.help) {
    std::fputs(zelcapture::helpText("zelcapture").c_str(), stdout);
    return kExitOk;
  }
  if (options.version) {
    std::printf("%s\n", zel::tools::versionLine("zelcapture").c_str());
    return kExitOk;
  }

  // Declared before the library starts, so that its destructor covers every later return.
  Session session;
  uint32_t connected = 0;
  ZELQUARNE_SENSOR_STATUS status = zelInitialize(0, &connected);
  if (status == ZELQUARNE_SENSOR_signatureFailed) return fail(kExitNoLibrary, refusedServiceText());
  if (status == ZELQUARNE_SENSOR_notInitialized)
    return fail(kExitNoLibrary, "zelFPService is not running (status -4): start it, for example with "
                                "\"systemctl start zelFPService\", and try again");
  if (status != ZELQUARNE_SENSOR_OK)
    return fail(kExitNoLibrary, "cannot start the library: " + statusText(status));
  // Set only after success: the returns above must not shut down a library that did not start.
  session.initialised = true;

  // Listing opens and closes each sensor in turn, and is finished before the session opens its
  // own.
  const std::vector<std::string> sensors = listSensors(options.kinds);
  // --list prints the sensors even with --quiet, since they are what was asked for.
  if (!options.quiet || options.list) {
    std::printf("%zu sensor%s found%s\n", sensors.size(), sensors.size() == 1 ? "" : "s",
                sensors.empty() ? "" : ":");
    for (size_t i = 0; i < sensors.size(); ++i) std::printf("  %zu: %s\n", i + 1, sensors[i].c_str());
  }
  const auto isSoftware = [](const std::string& description) {
    return description.find("Software") != std::string::npos;
  };
  // A sensor number counted from 1, with 0 for none; the first match is kept.
  size_t softwareNumber = 0;
  for (size_t i = 0; i < sensors.size(); ++i)
    if (softwareNumber == 0 && isSoftware(sensors[i])) softwareNumber = i + 1;
  // The software sensor is numbered after the service's sensors, so the default sensor 1 is
  // not it once the service has one: say so where a user looks for it.
  if (options.list && softwareNumber > 1)
    std::printf("The software sensor comes after zelFPService's sensors: choose it with --software "
                "(or --sensor %zu).\n",
                softwareNumber);
  if (options.list && !sensors.empty() && softwareNumber == 0 && (options.kinds & 0x1u) != 0)
    std::printf("The software sensor is not listed while zelFPService has sensors of its own; "
                "--software lists and uses it alone.\n");
  // Listing ends here without a capture, and an empty list is reported through the exit code.
  if (options.list) return sensors.empty() ? kExitNoSensor : kExitOk;
  if (sensors.empty()) return fail(kExitNoSensor, "no sensor found");

  // The software sensor plays back a file: a wrong one is said before the capture, instead
  // of as a swipe that never comes.
  const char* swipeFile = std::getenv("ZEL_SOFTWARE_SENSOR_FILE");
  // The file is checked only when the chosen number is in the list and its description names the
  // software sensor. Testing for at least 1 comes first, because number 0 would make the index
  // below wrap round.
  if (swipeFile != nullptr && *swipeFile != '\0' && options.sensorIndex >= 1 &&
      options.sensorIndex <= sensors.size() && isSoftware(sensors[options.sensorIndex - 1])) {
    std::string problem;
    if (!zelcapture::checkRawCaptureFile(swipeFile, &problem))
      return fail(kExitCaptureFailed, "the software sensor's file (ZEL_SOFTWARE_SENSOR_FILE) " + problem);
  }

  status = zelOpenSensor(options.kinds, options.sensorIndex, 0, &session.handle);
  if (status != ZELQUARNE_SENSOR_OK) {
    // Whatever a failed open left in the handle is dropped, so that the session does not try to
    // close it.
    session.handle = nullptr;
    return fail(kExitNoSensor, "cannot connect to sensor " + std::to_string(options.sensorIndex) +
                                   ": " + statusText(status));
  }

  ZELQUARNE_FINGERPRINT record{};
  record.m_version = ZELQUARNE_RECORD_VERSION;
  status = awaitSwipe(session.handle, &record, options);
  // Still pending after the wait means that the time limit ran out.
  if (status == ZELQUARNE_SENSOR_printPending) {
    zelFreeCapturedFingerprint(&record);
    return fail(kExitTimeout, "no swipe within " + std::to_string(options.timeoutSeconds) + " s");
  }
  if (status != ZELQUARNE_SENSOR_printReady) {
    zelFreeCapturedFingerprint(&record);
    return fail(kExitCaptureFailed, "capture failed: " + statusText(status));
  }

  const std::string quality = zelcapture::qualityWords(record.qualityFlags);
  const bool rejected = (record.qualityFlags & zelcapture::kRejectedFlag) != 0;
  // A rejected print is still written; the code only records the rejection, and a write failure
  // below replaces 6 with 7.
  int code = rejected ? kExitRejected : kExitOk;
  std::vector<std::string> written;
  if (options.raw) {
    if (!options.quiet)
      std::printf("Raw capture: %u scan lines; quality: %s\n", record.rows, quality.c_str());
    const std::string path = options.output + ".zel";
    if (zelcapture::writeRawCaptureFile(path, record, &error))
      written.push_back(path);
    else
      code = fail(kExitWriteFailed, "cannot write the raw capture file: " + error);
    // The record's data is needed by the writer above, so it is released only now, whether or not
    // the write succeeded.
    zelFreeCapturedFingerprint(&record);
  } else {
    // A swipe can be reported as ready and still carry no picture; this is told as a capture
    // failure, with the quality words as the explanation.
    if (record.pFingerprintData == nullptr || record.rows == 0 || record.columns == 0) {
      zelFreeCapturedFingerprint(&record);
      return fail(kExitCaptureFailed, "the swipe gave no image (quality: " + quality + ")");
    }
    // The reconstruction resamples the swipe to square pixels at the record's DPI; YAxisDPI is
    // the nominal figure the record carries. The pictures get the true resolution, so a viewer
    // or matcher that honours it does not stretch the print a second time along the swipe.
    const uint32_t dpi = record.DPI;
    if (!options.quiet)
      std::printf("Fingerprint: %u x %u pixels (width x height), %u dpi in both directions (the "
                  "record's nominal YAxisDPI is %u); quality: %s\n",
                  record.columns, record.rows, dpi, record.YAxisDPI, quality.c_str());
    // This points into the record, which must therefore live until both writers are done.
    const auto* pixels = static_cast<const uint8_t*>(record.pFingerprintData);
    // The two formats are independent: if the BMP fails, the PNG is still tried and listed, and
    // the exit code keeps the failure.
    if (options.bmp) {
      const std::string path = options.output + ".bmp";
      if (zelcapture::writeGreyBmp(path, pixels, record.rows, record.columns, dpi, dpi, &error))
        written.push_back(path);
      else
        code = fail(kExitWriteFailed, "cannot write the BMP file: " + error);
    }
    if (options.png) {
      const std::string path = options.output + ".png";
      if (zelcapture::writeGreyPng(path, pixels, record.rows, record.columns, dpi, dpi, &error))
        written.push_back(path);
      else
        code = fail(kExitWriteFailed, "cannot write the PNG file: " + error);
    }
    zelFreeCapturedFingerprint(&record);
  }
  // Printed even with --quiet, and only for files whose writer reported success.
  for (const std::string& path : written) std::printf("wrote %s\n", path.c_str());
  if (rejected && !options.quiet)
    std::printf("The capture was rejected by its quality checks; swipe again, evenly.\n");
  return code;
}
