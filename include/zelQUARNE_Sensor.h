/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zelQUARNE_Sensor.h - the public C interface of libzelQUARNE_Sensor.
 *
 * Conventions:
 *  - C linkage, fixed-width types only; the header compiles as C11 and as C++.
 *  - Every function returns a ZELQUARNE_SENSOR_STATUS (signed 32-bit) unless stated otherwise;
 *    0 and 100 both mean success, 101/102 answer yes/no, 103/104 print ready/pending.
 *  - No function throws or crashes on bad input: null pointers, stale handles and short buffers
 *    come back as status codes, with an error line in the trace.
 *  - Memory handed to the caller is freed through the library's own functions.
 *  - Records that callers pass in begin with m_version (1) and a pointer to the next block.
 */
#ifndef ZELQUARNE_SENSOR_H_
#define ZELQUARNE_SENSOR_H_

#include <stddef.h>
#include <stdint.h>

#if defined(ZEL_BUILDING_LIBRARY)
#define ZEL_EXPORT __attribute__((visibility("default")))
#else
#define ZEL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------------------------ */

typedef int32_t ZELQUARNE_SENSOR_STATUS;

enum {
  ZELQUARNE_SENSOR_signatureFailed = -5,          /* Signature verification has failed */
  ZELQUARNE_SENSOR_notInitialized = -4,           /* zelInitialize has not been called */
  ZELQUARNE_SENSOR_notImplemented = -3,           /* no implementation */
  ZELQUARNE_SENSOR_invalidParameter = -2,         /* invalid parameter */
  ZELQUARNE_SENSOR_failed = -1,                   /* the function failed */
  ZELQUARNE_SENSOR_success = 0,                   /* succeeded */
  ZELQUARNE_SENSOR_OK = 100,                      /* succeeded */
  ZELQUARNE_SENSOR_yes = 101,                     /* answers yes */
  ZELQUARNE_SENSOR_no = 102,                      /* answers no */
  ZELQUARNE_SENSOR_printReady = 103,              /* a fingerprint has been acquired */
  ZELQUARNE_SENSOR_printPending = 104,            /* still acquiring */
  ZELQUARNE_SENSOR_printError = 105,              /* error while acquiring */
  ZELQUARNE_SENSOR_printErrorTimeout = 106,       /* timed out waiting for a swipe */
  ZELQUARNE_SENSOR_printErrorBusy = 107,          /* already busy acquiring */
  ZELQUARNE_SENSOR_printErrorHardware = 108,      /* hardware failed while acquiring */
  ZELQUARNE_SENSOR_printErrorMemory = 109,        /* no memory for the print */
  ZELQUARNE_SENSOR_sensorNotReady = 110,          /* hardware not ready */
  ZELQUARNE_SENSOR_configFileNotFound = 111,      /* configuration file not found */
  ZELQUARNE_SENSOR_configFileCorrupt = 112,       /* configuration file corrupted */
  ZELQUARNE_SENSOR_unknownSensorType = 113,       /* sensor type not known */
  ZELQUARNE_SENSOR_noSensor = 114,                /* no sensor attached */
  ZELQUARNE_SENSOR_configFileTooOld = 115,        /* configuration file too old */
  ZELQUARNE_SENSOR_printErrorSensorDeleted = 116, /* sensor removed during the call */
  ZELQUARNE_SENSOR_versionReadFailed = 117,       /* version could not be read */
  ZELQUARNE_SENSOR_ispModeFailed = 118,           /* could not enter ISP mode */
  ZELQUARNE_SENSOR_flashEraseFailed = 119,        /* flash erase failed */
  ZELQUARNE_SENSOR_flashWriteFailed = 120,        /* flash write failed */
  ZELQUARNE_SENSOR_flashEndFailed = 121,          /* flash end failed */
  ZELQUARNE_SENSOR_ispResetFailed = 122,          /* ISP reset failed */
  ZELQUARNE_SENSOR_markBootableFailed = 123,      /* mark bootable failed */
  ZELQUARNE_SENSOR_pokeFailed = 124,              /* POKE failed */
  ZELQUARNE_SENSOR_notAcquiring = 125,            /* only valid during acquisition */
  ZELQUARNE_SENSOR_sensorDisconnected = 126,      /* disconnected during the call */
  ZELQUARNE_SENSOR_featureDisabled = 127,         /* feature disabled */
  ZELQUARNE_SENSOR_hardwareNotSupported = 128,    /* hardware no longer supported */
  ZELQUARNE_SENSOR_sequenceMismatch = 129,        /* reply sequence number mismatch */
  ZELQUARNE_SENSOR_mutexFailed = 130,             /* failed to acquire a mutex */
  ZELQUARNE_SENSOR_bulkReadNegativeLength = 131,  /* bulk read length below 0 */
  ZELQUARNE_SENSOR_sensorInvalidCommand = 132,    /* sensor: invalid command */
  ZELQUARNE_SENSOR_sensorTooLittleData = 133,     /* sensor: too little data */
  ZELQUARNE_SENSOR_sensorInvalidParameter = 134,  /* sensor: invalid parameter */
  ZELQUARNE_SENSOR_sensorInvalidValue = 135,      /* sensor: invalid value */
  ZELQUARNE_SENSOR_sensorUnknownReply = 136,      /* sensor: unknown reply status */
  ZELQUARNE_SENSOR_noSensorsInGroup = 137,        /* no sensors in the group */
  ZELQUARNE_SENSOR_suspended = 138,               /* the computer was suspended */
  ZELQUARNE_SENSOR_operationCancelled = 139,      /* the operation was cancelled */
  ZELQUARNE_SENSOR_serviceStopped = 140           /* zelFPService appears to have stopped */
};

/* Copies the message of `status` into `buffer` (at most bufferSize - 1 characters and a 0) and
 * returns the number of characters copied; codes without a message give "Unknown error".
 * A null buffer or a size of 0 copies nothing and returns 0. Usable before zelInitialize. */
ZEL_EXPORT int32_t zelStatusToString(ZELQUARNE_SENSOR_STATUS status, char* buffer,
                                     uint32_t bufferSize);

/* ---- Tracing ----------------------------------------------------------------------------- */

/* The trace file is VTrace.out in the per-user data folder unless the machine setting
 * SOFTWARE\Kelvarin\VTrace "filename" names another; what is written is chosen by the
 * machine settings "channelFlags", "verbose", "timestamptype" and "maxFileSize". */

/* Non-zero when tracing is switched on and the trace file is being written. */
ZEL_EXPORT int32_t zelTraceEnabled(void);

/* Switches tracing on (enable != 0) or off, and stores the choice in the "enabled" setting. */
ZEL_EXPORT void zelEnableTrace(int32_t enable);

/* Adds one routine line (printf-style, at most 1023 characters) to the trace when tracing is
 * on. Returns ZELQUARNE_SENSOR_OK, or ZELQUARNE_SENSOR_failed for a null format. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelTrace(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* ---- Fingerprint record and finger-position block ---------------------------------------- */

/* Both records are versioned blocks: m_version is 1, m_pNext chains further blocks (or NULL).
 * The caller allocates them; the library fills the version-1 block of the chain. */
#define ZELQUARNE_RECORD_VERSION 1u

/* dataType of the fingerprint record. */
#define ZELQUARNE_DATATYPE_GRAY_WANTED 0u           /* grey-scale image wanted */
#define ZELQUARNE_DATATYPE_GRAY 1u                  /* grey-scale image delivered */
#define ZELQUARNE_DATATYPE_RAW 2u                   /* raw channels wanted and delivered */
#define ZELQUARNE_DATATYPE_CAPTURE_ATTACHED 0x10000000u /* the library's capture is attached */

/* The capture result. Grey (dataType 1): rows x columns bytes, 0 black, 255 white, first row
 * first. Raw (dataType 2): seven uint32_t byte counts, then the seven channels' bytes, in the
 * order offset, image, image gain, rate, rate gain, calibration, time stamps.
 * pFingerprintData belongs to the library until zelFreeCapturedFingerprint. */
typedef struct ZELQUARNE_FINGERPRINT {
  uint32_t m_version;     /*  0: 1 */
  void* m_pNext;          /*  8: next block of the chain */
  void* pFingerprintData; /* 16: result bytes (or, during a scan, the library's capture) */
  uint32_t rows;          /* 24: image rows */
  uint32_t columns;       /* 28: image columns */
  uint32_t DPI;           /* 32: horizontal resolution, dots per inch */
  uint32_t reserved;      /* 36: not read or written by the library */
  uint32_t dataType;      /* 40: ZELQUARNE_DATATYPE_* */
  uint32_t qualityFlags;  /* 44: quality flags of the capture */
  uint32_t YAxisDPI;      /* 48: vertical resolution after swipe-rate reconstruction */
} ZELQUARNE_FINGERPRINT;  /* 56 bytes */

/* Where the finger lies; yes/no fields hold 101 (yes) or 102 (no). */
typedef struct ZELQUARNE_FINGER_POSITION {
  uint32_t m_version;            /*  0: 1 */
  void* m_pNext;                 /*  8: next block of the chain */
  uint32_t fingerPresent;        /* 16: a finger lies on the sensor */
  uint32_t fingerFlag0;          /* 20: first qualifier bit of the finger position */
  uint32_t fingerPresentNoFlag0; /* 24: finger present and the first qualifier clear */
  uint32_t fingerPercent;        /* 28: share of the sensor covered, 0 to 100 as a rule */
  uint32_t fingerFlag1;          /* 32: second qualifier bit of the finger position */
} ZELQUARNE_FINGER_POSITION;     /* 40 bytes */

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#ifdef __cplusplus
#define ZELQUARNE_RECORD_ASSERT(cond) static_assert(cond, #cond)
#else
#define ZELQUARNE_RECORD_ASSERT(cond) _Static_assert(cond, #cond)
#endif
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, m_version) == 0);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, m_pNext) == 8);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, pFingerprintData) == 16);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, rows) == 24);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, columns) == 28);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, DPI) == 32);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, reserved) == 36);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, dataType) == 40);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, qualityFlags) == 44);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGERPRINT, YAxisDPI) == 48);
ZELQUARNE_RECORD_ASSERT(sizeof(ZELQUARNE_FINGERPRINT) == 56);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGER_POSITION, m_version) == 0);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGER_POSITION, m_pNext) == 8);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGER_POSITION, fingerPresent) == 16);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGER_POSITION, fingerFlag0) == 20);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGER_POSITION, fingerPresentNoFlag0) == 24);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGER_POSITION, fingerPercent) == 28);
ZELQUARNE_RECORD_ASSERT(offsetof(ZELQUARNE_FINGER_POSITION, fingerFlag1) == 32);
ZELQUARNE_RECORD_ASSERT(sizeof(ZELQUARNE_FINGER_POSITION) == 40);
#undef ZELQUARNE_RECORD_ASSERT
#endif

/* ---- Lifecycle, connection and information ----------------------------------------------- */

/* -- Connection and information -- */

/* A connection to a sensor index, made by zelConnectToSensor or zelOpenSensor and valid until
 * zelCloseSensor (or zelUninitialize). Handles are shared: connecting twice with the same
 * arguments gives the same handle, and one close ends it for every holder. A closed or unknown
 * handle is refused by every function with the status that function names. */
typedef void* ZELQUARNE_SENSOR_HANDLE;

/* kinds: which sensors a connection may use (bits may be combined). */
#define ZELQUARNE_KIND_SOFTWARE 0x1u /* the software-only sensor, which plays back .zel files */
#define ZELQUARNE_KIND_SERVICE 0x2u  /* the sensors that zelFPService owns */

/* The device information record (32 bytes). */
typedef struct ZELQUARNE_SENSOR_DEVICE_INFO {
  uint32_t recordType;        /*  0: 1 */
  uint32_t reserved4;         /*  4: 0 */
  uint8_t sensorVersion[3];   /*  8: low bytes of the sensor's three version words */
  uint8_t notWritten[3];      /* 11: left as the caller set them */
  uint8_t reserved14[4];      /* 14: 0 */
  uint16_t reserved18;        /* 18: 0 */
  uint32_t sensorInfoWord;    /* 20: the sensor's information word */
  uint32_t flexTapeID;        /* 24: the sensor's construction code */
  uint8_t driverVersion[4];   /* 28: low bytes of the service's major, minor, build, revision
                                     (all 0 when its version cannot be read) */
} ZELQUARNE_SENSOR_DEVICE_INFO;
#ifdef __cplusplus
#define ZELQUARNE_INFO_ASSERT(cond) static_assert(cond, #cond)
#else
#define ZELQUARNE_INFO_ASSERT(cond) _Static_assert(cond, #cond)
#endif
ZELQUARNE_INFO_ASSERT(offsetof(ZELQUARNE_SENSOR_DEVICE_INFO, sensorVersion) == 8);
ZELQUARNE_INFO_ASSERT(offsetof(ZELQUARNE_SENSOR_DEVICE_INFO, reserved14) == 14);
ZELQUARNE_INFO_ASSERT(offsetof(ZELQUARNE_SENSOR_DEVICE_INFO, reserved18) == 18);
ZELQUARNE_INFO_ASSERT(offsetof(ZELQUARNE_SENSOR_DEVICE_INFO, sensorInfoWord) == 20);
ZELQUARNE_INFO_ASSERT(offsetof(ZELQUARNE_SENSOR_DEVICE_INFO, flexTapeID) == 24);
ZELQUARNE_INFO_ASSERT(offsetof(ZELQUARNE_SENSOR_DEVICE_INFO, driverVersion) == 28);
ZELQUARNE_INFO_ASSERT(sizeof(ZELQUARNE_SENSOR_DEVICE_INFO) == 32);
#undef ZELQUARNE_INFO_ASSERT

/* Connects to a sensor. sensorIndex 0 stands for all sensors, n >= 1 for the n-th usable unit
 * of the service (then the software sensor, when kinds allows it). openMode 1 keeps the
 * service from updating the sensor's firmware. The labels are only traced (NULL is ""). On
 * success *pHandle is the handle and the result 100; otherwise *pHandle is NULL and the result
 * is the sensor's status (114 when no sensor answers the index). NULL pHandle: -2. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelConnectToSensor(const char* commLabel,
                                                      const char* sensorLabel, uint64_t reserved,
                                                      uint32_t kinds, uint32_t sensorIndex,
                                                      int32_t openMode,
                                                      ZELQUARNE_SENSOR_HANDLE* pHandle);
/* zelConnectToSensor with the library's own labels. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelOpenSensor(uint32_t kinds, uint32_t sensorIndex,
                                                 int32_t openMode,
                                                 ZELQUARNE_SENSOR_HANDLE* pHandle);
/* Closes a handle: 100 (also for a handle that is not open); NULL: -2. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCloseSensor(ZELQUARNE_SENSOR_HANDLE handle);
/* 101 when a sensor of the handle is open and answers, else 102 (also for unknown handles). */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelIsSensorAvailable(ZELQUARNE_SENSOR_HANDLE handle);
/* Fills the device information record: 100; -2 for NULL or unknown handles; -1 without a
 * sensor. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetSensorDeviceInfo(ZELQUARNE_SENSOR_HANDLE handle,
                                                          ZELQUARNE_SENSOR_DEVICE_INFO* pInfo);
/* The sensor's name and version text, and its flash size as " [nMB]" when it has one, cut to
 * bufferSize - 1 characters and 0-terminated: 100; -2 for NULL, size 0 or an unknown handle;
 * -1 without a sensor or version. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetSensorConfiguration(ZELQUARNE_SENSOR_HANDLE handle,
                                                             char* buffer, uint32_t bufferSize);
/* The configuration text of a sensor index (0-based here: below the number of service units),
 * opening and closing it for the call: 100, -2 for a bad buffer or index, or the open's status. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetSensorInfo(uint32_t kinds, uint32_t sensorIndex,
                                                    char* buffer, uint32_t bufferSize);

/* The software-only sensor asks for the .zel file of each capture. An application may answer
 * that question itself: the callback gets the dialog's title and writes a 0-terminated path of
 * at most pathSize - 1 characters, returning 1 (chosen) or 0 (cancelled). NULL removes it.
 * Without a callback the file comes from $ZEL_SOFTWARE_SENSOR_FILE, then the user and machine
 * setting SOFTWARE\Kelvarin\SoftwareSensor "FileName", then a graphical chooser on a desktop;
 * with none of them the capture ends with 106. Usable before zelInitialize; returns 100. */
typedef int32_t (*zelFileChooserCallback)(const char* title, char* path, uint32_t pathSize,
                                          void* context);
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetFileChooser(zelFileChooserCallback callback,
                                                     void* context);


/* -- Lifecycle -- */

/* Checks that zelFPService is the genuine, signed service and that it runs (waiting up to 30 s
 * for a starting service, longer while it keeps reporting progress), then brings the library up
 * once per process. *pNumberOfSensorsConnected (optional) receives 1 when the service sees at
 * least one sensor, else 0. 100 on success (also while the machine is suspended, with 0
 * sensors); -5 when the service is not trusted (zelCheckService says why); -4 when it does not
 * run or is shutting down.
 * flags is reserved (0). A second call while initialised only asks for the sensors again.
 * Sensors inserted or removed after it returns are reported to the event handlers. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelInitialize(uint32_t flags,
                                                 uint32_t* pNumberOfSensorsConnected);

/* Why zelFPService is or is not trusted: the cause behind a -5 of zelInitialize, so that a
 * caller can say which step to take. */
enum {
  ZELQUARNE_SERVICE_trusted = 0,        /* registered, signed by the trusted key, and (while it
                                           runs) the registered program under its account */
  ZELQUARNE_SERVICE_notRegistered = 1,  /* no registration of zelFPService on this machine */
  ZELQUARNE_SERVICE_badSignature = 2,   /* the registered program has no signature, one that
                                           cannot be read, or was changed after signing */
  ZELQUARNE_SERVICE_untrustedKey = 3,   /* signed, but not by the trusted key; or the trusted
                                           key is missing, malformed or not safely owned */
  ZELQUARNE_SERVICE_notTheService = 4   /* what runs as zelFPService is not the registered
                                           program running as the registered account (or its
                                           published objects belong to another account) */
};

/* Runs the checks zelInitialize makes of the service before it talks to it and stores the
 * outcome (a ZELQUARNE_SERVICE_... value) in *pResult. 100; -2 for a null pResult; -1 when the
 * check itself could not run (out of memory). No frame: usable before zelInitialize and at any
 * time, from any thread; it starts nothing and waits for nothing. The answer is of this
 * moment: a service re-registered or restarted in between may answer otherwise than the call
 * that returned -5. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCheckService(uint32_t* pResult);

/* The worker of zelInitialize for one pair of labels (they only reach the trace). As
 * zelInitialize, but a NULL pNumberOfSensorsConnected gives -2 (the library is brought up all the
 * same, and a later call finishes the job). */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelInitializeConnection(const char* commLabel,
                                                           const char* sensorLabel,
                                                           void* reserved, uint32_t flags,
                                                           uint32_t* pNumberOfSensorsConnected);

/* Closes every handle and tears the library down. 100; -1 when not initialised (or when called
 * from an event handler, which runs on the library's event thread, or from the file chooser
 * callback, which runs inside the capture that asks for the file); 138 when the machine stays
 * suspended for about 5 s, in which case everything is left in place. No other call of the
 * library may run in the process meanwhile. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelUninitialize(void);

/* ---- Capture ----------------------------------------------------------------------------- */

/* A capture runs in two steps: zelCapture (or zelRawCapture) starts a print scan on the
 * handle's sensors and attaches the library's capture to the record; zelCaptureStatus is
 * then polled: 104 while the swipe is awaited, 103 once the print is ready, at which point the
 * record holds the result (dataType 1: rows x columns grey bytes; dataType 2: the raw
 * channels). zelGetFingerprintFromSensor and zelGetFingerprint run the whole loop.
 * A record given to any of these must be released with zelFreeCapturedFingerprint before it
 * is dropped or reused; freeing a record mid-scan is safe (the scan keeps what it needs).
 * The record's data pointer is only ever set by the library: a record whose pointer the
 * library did not give out is refused with -2. */

/* Events of the capture callback, with the argument each one carries. The callback's result
 * 0 stops the loop (for event 6 it cancels the capture: 139). */
#define ZELQUARNE_CAPTURE_EVENT_POSITION 0u      /* finger-position block, after every query */
#define ZELQUARNE_CAPTURE_EVENT_FINGER_ON 1u     /* finger-position block: a finger is first seen */
#define ZELQUARNE_CAPTURE_EVENT_FINGER_OFF 2u    /* finger-position block: the finger has gone */
#define ZELQUARNE_CAPTURE_EVENT_FINGER_FLAG1 3u  /* finger-position block: seen with fingerFlag1 */
#define ZELQUARNE_CAPTURE_EVENT_READY 4u         /* the fingerprint record: print delivered */
#define ZELQUARNE_CAPTURE_EVENT_FAILED 5u        /* the status that ended the capture */
#define ZELQUARNE_CAPTURE_EVENT_PENDING 6u       /* 104: still waiting for the swipe */
#define ZELQUARNE_CAPTURE_EVENT_STOPPED 7u       /* status of the stop; always the last event */
typedef int32_t (*ZELQUARNE_CAPTURE_CALLBACK)(uint32_t event, intptr_t argument);

/* Starts a capture of a grey-scale fingerprint and polls once (usually 104). With capture
 * mode 0 it waits for the scan instead and, on 103, the record already holds the result.
 * -2 for a NULL or unknown handle or a record without a version-1 block; the sensor's status
 * without a sensor. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCapture(ZELQUARNE_SENSOR_HANDLE handle,
                                             ZELQUARNE_FINGERPRINT* pFingerprint);
/* The same for the raw channels (dataType 2); NULL record: -2. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelRawCapture(ZELQUARNE_SENSOR_HANDLE handle,
                                                ZELQUARNE_FINGERPRINT* pFingerprint);
/* Polls the capture: 104 pending; 103 ready, the record now holds the result (a record
 * without a version-1 block gets nothing); 109 when the record lost its capture or memory is
 * short; 125 when no capture runs; other sensor failures as they come. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCaptureStatus(ZELQUARNE_SENSOR_HANDLE handle,
                                                   ZELQUARNE_FINGERPRINT* pFingerprint);
/* Aborts the handle's capture: 100; -2 for a NULL or unknown handle. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelStopCapture(ZELQUARNE_SENSOR_HANDLE handle);
/* Captures a grey fingerprint and waits for it: 103 when the record holds it; 104 when timeout
 * ms (0: no limit) passed without a print; 139 when the callback cancelled at event 6; or the
 * failure. Without a callback the loop ends only on the time-out or a final status. The
 * capture is always stopped at the end (event 7). */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetFingerprintFromSensor(ZELQUARNE_SENSOR_HANDLE handle,
                                                              ZELQUARNE_FINGERPRINT* pFingerprint,
                                                              uint32_t timeout,
                                                              ZELQUARNE_CAPTURE_CALLBACK callback);
/* zelGetFingerprintFromSensor on a connection to all of the service's sensors, made and
 * closed for the call. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetFingerprint(ZELQUARNE_FINGERPRINT* pFingerprint,
                                                    uint32_t timeout,
                                                    ZELQUARNE_CAPTURE_CALLBACK callback);
/* Stops the zelGetFingerprint in progress (from another thread): its stop's status, or 125
 * when none runs. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCancelGetFingerprint(void);
/* Releases what the record holds (a running capture's share, or the delivered bytes, whose
 * rows, columns, DPI and YAxisDPI are zeroed). 100, also for NULL; -2 for a record without a
 * version-1 block or with a data pointer the library did not give out. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelFreeCapturedFingerprint(ZELQUARNE_FINGERPRINT* pFingerprint);

/* Raw channel numbers of zelGetFingerprintData. */
#define ZELQUARNE_CHANNEL_IMAGE 0u
#define ZELQUARNE_CHANNEL_RATE 1u
#define ZELQUARNE_CHANNEL_CALIBRATION 2u
#define ZELQUARNE_CHANNEL_TIMESTAMPS 3u
#define ZELQUARNE_CHANNEL_IMAGE_GAIN 4u
#define ZELQUARNE_CHANNEL_RATE_GAIN 5u
#define ZELQUARNE_CHANNEL_OFFSET 6u
/* A copy of one channel of a raw record (dataType 2), every byte inverted: 100 with *ppData,
 * *pRows (the record's rows) and *pBytesPerRow (0 when the record has no rows); 109 when
 * memory is short; -2 for NULL pointers, another dataType, an unknown channel or data the
 * library did not give out. Release the copy with zelFreeFingerprintData. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetFingerprintData(const ZELQUARNE_FINGERPRINT* pFingerprint,
                                                        uint32_t channel, void** ppData,
                                                        uint32_t* pRows, uint32_t* pBytesPerRow);
/* Releases a copy from zelGetFingerprintData (NULL is accepted): always 100. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelFreeFingerprintData(void* pData);

/* ---- Settings ---------------------------------------------------------------------------- */

/* Orientation of delivered grey images for the whole process: rowOrder 1 (the default)
 * delivers the first row first, any other value the last row first; mirror not 0 reverses
 * every row. 100. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetImageOrientation(uint32_t rowOrder, uint32_t mirror);
/* The lowest accepted resolution, kept in the machine setting
 * SOFTWARE\Kelvarin\zelQUARNE_Sensor "LowerLimitDPI" (default 250). Set: 100. Get: the value. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetLowerLimitDPI(uint32_t dpi);
ZEL_EXPORT uint32_t zelGetLowerLimitDPI(void);
/* Security level 1 to 3 of this process (starts as the machine setting "SecurityLevel", else
 * 1; setting it is not stored). Get: 100, -2 for NULL. Set: 100, -2 outside 1 to 3. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetSecurityLevel(uint32_t* pLevel);
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetSecurityLevel(uint32_t level);
/* Capture mode of a handle: 1 (default) scans on all its sensors and returns at once, 0 scans
 * on the first sensor and waits. 100; -2 for NULL or a mode other than 0 or 1; -1 for an
 * unknown handle. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetCaptureMode(ZELQUARNE_SENSOR_HANDLE handle, uint32_t mode);
/* Where the finger lies on the handle's sensors: 100 (also while the machine is suspended,
 * then with no finger); -2 for a NULL handle or a block without version 1; -1 for an unknown
 * handle or a failed query; the sensor's status without a sensor. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetFingerPosition(ZELQUARNE_SENSOR_HANDLE handle,
                                                       ZELQUARNE_FINGER_POSITION* pPosition);
/* Debugging entries without behaviour: zelDbgGet writes 0 through each non-NULL pointer and
 * returns 0; zelDbgSet does nothing. */
ZEL_EXPORT int32_t zelDbgGet(uint32_t* a, uint32_t* b);
ZEL_EXPORT void zelDbgSet(uint64_t value);

/* ---- GPIO lines and TTA ------------------------------------------------------------------ */

/* The sensor's two general-purpose lines, 0 and 1. Each call sends one command to the sensor
 * under a lock shared by every process, and changes what the library keeps of the line only
 * when the sensor took the command. -2 for a NULL handle or a line other than 0 or 1; -1 for
 * an unknown handle (-2 for zelSetGPOut); the sensor's status without a sensor; 130 when the
 * lock cannot be had; -1 for a reply of the wrong length and 132 for a reply the sensor marks
 * as failed. */
/* The line becomes an input; active 1 sets its active flag. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelConfigureGPIn(ZELQUARNE_SENSOR_HANDLE handle, uint32_t line,
                                                   uint32_t active);
/* Reads the line: *value is 1 (high) or 0; a NULL value is -2 and nothing is sent. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetGPIn(ZELQUARNE_SENSOR_HANDLE handle, uint32_t line,
                                             uint32_t* value);
/* Drives an output line high (1) or low (other values). */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetGPOut(ZELQUARNE_SENSOR_HANDLE handle, uint32_t line,
                                              uint32_t value);
/* The line becomes an output starting at value (1: high). A period above 0 makes it blink:
 * it toggles every period x 100 ms until the line is configured again or the handle closed;
 * period 0 is a steady output. A blinking line stops before the new setting is sent. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelConfigureGPOut(ZELQUARNE_SENSOR_HANDLE handle, uint32_t line,
                                                    uint32_t period, uint32_t value);

/* Called on a thread of the library, with the handle as context, each time the handle's sensor
 * reports a TTA event; sets that arrive while it runs give one further call. It must not
 * unregister its own handler (that call is refused with -1). */
typedef void (*ZELQUARNE_TTA_CALLBACK)(void* context);
/* 100 once the handler listens; -2 for an unknown handle; -1 when the handle already has one,
 * has no sensor, or the service refuses. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelRegisterTTAHandler(ZELQUARNE_SENSOR_HANDLE handle,
                                                        ZELQUARNE_TTA_CALLBACK callback);
/* Stops the handler (its thread has ended on return): 100; -2 for an unknown handle or one
 * without a handler; -1 from inside the handler's own callback. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelUnregisterTTAHandler(ZELQUARNE_SENSOR_HANDLE handle);

/* ---- Bitmaps ----------------------------------------------------------------------------- */

/* A bitmap made by the library: an 8-bit device-independent picture held in memory (its
 * information header values, a 256-entry grey palette in which index i is grey level i, and
 * the pixel lines). The handle is opaque. The caller owns every handle it receives and releases
 * it with zelDeleteBitmap, and only so: it is not a pointer to free() or delete. Handles that were
 * never made by the library, or were deleted already, are refused with -2. */
typedef struct zelBitmap* ZELBITMAP;

/* The record's grey image (dataType 1) as a bitmap. invertFlag 1 inverts every grey value and
 * biasFlag 1 adds 127 to it first (modulo 256); any other value switches nothing. The record's
 * first row is the bottom line of the picture. A record without a grey image (NULL, no data,
 * 0 rows or columns, raw data, or a capture still attached) gives the stock picture (120 x 171)
 * and 100. NULL phBitmap or an image too large for a bitmap: -1; a record whose version is not
 * 1, or whose data the library did not give out or holds fewer than rows x columns bytes: -2.
 * *phBitmap is NULL whenever the result is not 100. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCreateBitmap(const ZELQUARNE_FINGERPRINT* pFingerprint,
                                                   ZELBITMAP* phBitmap, int32_t invertFlag,
                                                   int32_t biasFlag);
/* zelCreateBitmap under a further name; pReserved is ignored. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCreateBitmapWithMinutiae(
    const ZELQUARNE_FINGERPRINT* pFingerprint, void* pReserved, ZELBITMAP* phBitmap,
    int32_t invertFlag, int32_t biasFlag);

/* The record's grey image as the binarised ridge image of the library's feature extraction
 * (0 ridge, 255 elsewhere), sampled through 500 dpi at the record's DPI and back to its size.
 * The binarised bytes are also written back into the record's data. A DPI outside 50 to 5000,
 * or a size outside 16 to 2048 pixels at 500 dpi, leaves the image (and the record) unchanged.
 * Records without a grey image, wrong versions, oversized images and data that does not hold
 * rows x columns bytes as for zelCreateBitmap; such records are never written to. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCreateBinarizedBitmap(ZELQUARNE_FINGERPRINT* pFingerprint,
                                                            ZELBITMAP* phBitmap);
/* zelCreateBinarizedBitmap under a further name; pReserved is ignored. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelCreateBinarizedBitmapWithMinutiae(
    ZELQUARNE_FINGERPRINT* pFingerprint, void* pReserved, ZELBITMAP* phBitmap);

/* Releases a bitmap: 100, or -2 for NULL or an unknown handle. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelDeleteBitmap(ZELBITMAP hBitmap);
/* Width and height of the picture in pixels: 100, or -2 (unknown handle, NULL pointer). */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetBitmapSize(ZELBITMAP hBitmap, int32_t* pWidth,
                                                    int32_t* pHeight);
/* Copies width x height pixel values (palette indices, which are grey levels) into pBuffer,
 * width bytes per line without padding, lines in the order the bitmap stores them: bottom line
 * of the picture first, so a record's bitmap gives the record's rows in their own order.
 * 100; -2 for an unknown handle, a NULL buffer or bufferSize below width x height. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetBitmapPixels(ZELBITMAP hBitmap, uint8_t* pBuffer,
                                                      uint32_t bufferSize);

/* ---- Events ------------------------------------------------------------------------------ */

/* Application event handlers: called as handler(eventType, mode, ...) with the further
 * arguments of the event (none for the library's own events 21 to 24). */
typedef uint32_t (*ZELQUARNE_EVENT_HANDLER)(uint32_t eventType, int32_t mode, ...);

/* Modes. */
#define ZELQUARNE_EVENT_MODE_QUESTION 0 /* a yes/no question */
#define ZELQUARNE_EVENT_MODE_MESSAGE 1  /* an information message */
#define ZELQUARNE_EVENT_MODE_PROGRESS 2 /* a progress or status notice */

/* Handler results. */
#define ZELQUARNE_EVENT_ACKNOWLEDGED 1u
#define ZELQUARNE_EVENT_YES 2u
#define ZELQUARNE_EVENT_NO 3u
#define ZELQUARNE_EVENT_NOT_HANDLED 4u
/* Set in a handler's result: no further handler is offered the event (the bit is removed). */
#define ZELQUARNE_EVENT_HANDLED_BIT 0x08000000u

/* Event types. 0 to 20 are raised by callers through zelDefaultEventHandler (firmware update
 * 0-14 and 18-19, calibration 15, 16 and 20); the library raises 21 to 24 on its event thread,
 * always with mode 2. */
#define ZELQUARNE_EVENT_FIRMWARE_NEWER_AVAILABLE 0u
#define ZELQUARNE_EVENT_FIRMWARE_OLDER_AVAILABLE 1u
#define ZELQUARNE_EVENT_FIRMWARE_LOADER_1_0 2u
#define ZELQUARNE_EVENT_FIRMWARE_INCOMPATIBLE 3u
#define ZELQUARNE_EVENT_FLASH_BOOTING_LOADER 4u
#define ZELQUARNE_EVENT_FLASH_ERASING 5u
#define ZELQUARNE_EVENT_FLASH_PROGRAMMING 6u
#define ZELQUARNE_EVENT_FLASH_TEST_BOOTING 7u
#define ZELQUARNE_EVENT_FLASH_MARKING_BOOTABLE 8u
#define ZELQUARNE_EVENT_FLASH_COMPLETED 9u
#define ZELQUARNE_EVENT_FLASH_LOADER_BOOT_FAILED 10u
#define ZELQUARNE_EVENT_FLASH_ERASE_FAILED 11u
#define ZELQUARNE_EVENT_FLASH_PROGRAM_FAILED 12u
#define ZELQUARNE_EVENT_FLASH_TEST_BOOT_FAILED 13u
#define ZELQUARNE_EVENT_FLASH_MARK_BOOTABLE_FAILED 14u
#define ZELQUARNE_EVENT_CALIBRATION_WAITING 15u
#define ZELQUARNE_EVENT_CALIBRATION_FINISHED 16u
#define ZELQUARNE_EVENT_RESERVED_17 17u
#define ZELQUARNE_EVENT_FIRMWARE_MISSING_PROGRAMMING 18u
#define ZELQUARNE_EVENT_FIRMWARE_MISSING_UNUSABLE 19u
#define ZELQUARNE_EVENT_CALIBRATION_TIMEOUT 20u
#define ZELQUARNE_EVENT_SUSPEND 21u
#define ZELQUARNE_EVENT_RESUME 22u
#define ZELQUARNE_EVENT_SENSOR_REMOVED 23u
#define ZELQUARNE_EVENT_SENSOR_INSERTED 24u

/* Registers a handler after zelInitialize; the handler added last is called first. The same
 * handler may be added more than once (it is then called once per registration). NULL adds
 * nothing. Handlers may add or remove handlers from within. */
ZEL_EXPORT void zelAddEventHandler(ZELQUARNE_EVENT_HANDLER handler);
/* Removes one registration of the handler; an unknown handler changes nothing. */
ZEL_EXPORT void zelRemoveEventHandler(ZELQUARNE_EVENT_HANDLER handler);

/* The library's internal listener objects (sensor handles and sensors use these); 0. */
typedef struct ZELQUARNE_EVENT_LISTENER ZELQUARNE_EVENT_LISTENER;
ZEL_EXPORT int32_t zelAddEventListener(ZELQUARNE_EVENT_LISTENER* listener, uint32_t priority);
ZEL_EXPORT int32_t zelRemoveEventListener(ZELQUARNE_EVENT_LISTENER* listener);

/* The progress group of an event type (0 firmware update, 1 calibration), or 0xFFFFFFFF for
 * types without one; *pEndsGroup (optional) receives 1 for the last event of its group. */
ZEL_EXPORT uint32_t zelEventGroup(uint32_t eventType, uint32_t* pEndsGroup);

/* Offers the event to the registered handlers (newest first) and, when none claims it with
 * ZELQUARNE_EVENT_HANDLED_BIT, shows the event's text formatted with the further arguments:
 * mode 0 asks yes/no (2 or 3), mode 1 shows a message (1), mode 2 shows or updates the group's
 * progress window (1; 4 for types without a group). Types without a text and other modes give
 * 4. Without a display (the default), questions are answered "no" and nothing is shown. */
ZEL_EXPORT uint32_t zelDefaultEventHandler(uint32_t eventType, int32_t mode, ...);

/* ---- Mouse emulation --------------------------------------------------------------------- */

/* While mouse emulation is on, the sensor's navigation output becomes pointer input: a tap is
 * a left click, a double tap a double click, a vertical or horizontal swipe a wheel notch, and
 * a finger resting after a swipe repeats the notch at the auto-repeat rate. The settings live in
 * the service and are shared by every application. */

/* The settings record (28 bytes), read and written whole. */
typedef struct ZELQUARNE_MOUSE_EMULATION_SETTINGS {
  uint16_t supported;           /*  0: non-zero if the sensor can emulate a mouse */
  uint16_t emulating;           /*  2: non-zero if mouse emulation is on */
  uint32_t tapInterval;         /*  4: longest touch counted as a tap, ms */
  uint32_t doubleClickInterval; /*  8: longest gap between a tap's release and the next touch
                                       for a double tap, ms */
  uint32_t autoRepeatRate;      /* 12: interval of repeated wheel input while the finger rests, ms */
  uint32_t reserved[3];         /* 16: the service's; passed through unchanged */
} ZELQUARNE_MOUSE_EMULATION_SETTINGS;

/* Event types of the mouse event record. */
#define ZELQUARNE_MOUSE_EVENT_FINGER_OFF 3u    /* sensorEventFingerOff: the finger left (flags) */
#define ZELQUARNE_MOUSE_EVENT_FINGER_ON 4u     /* sensorEventFingerOn: a finger touched */
#define ZELQUARNE_MOUSE_EVENT_MOVEMENT 7u      /* the finger moved (dXdY) */
#define ZELQUARNE_MOUSE_EVENT_NOTICE_A 8u      /* a notice of the service (settings changed) */
#define ZELQUARNE_MOUSE_EVENT_NOTICE_B 9u      /* another notice of the service */
#define ZELQUARNE_MOUSE_EVENT_REPORT_NOTICE 10u /* a report that starts with a notice */

/* Flags of a finger-off event. */
#define ZELQUARNE_MOUSE_FLAG_TAP 0x1u
#define ZELQUARNE_MOUSE_FLAG_DOUBLE_TAP 0x2u

/* What a mouse emulation listener is told, before the library acts on it. */
typedef struct ZELQUARNE_MOUSE_DXDY {
  int32_t dX; /* horizontal distance (movement), else 0 */
  int32_t dY; /* vertical distance (movement), else 0 */
} ZELQUARNE_MOUSE_DXDY;

typedef struct ZELQUARNE_MOUSE_EVENT {
  uint32_t type;             /*  0: ZELQUARNE_MOUSE_EVENT_* */
  uint32_t time;             /*  4: finger and notices: the sensor's timestamp, ms; movement: ms
                                    since the report's previous event; report notice: 0 */
  ZELQUARNE_MOUSE_DXDY dXdY; /*  8: movement distances */
  uint32_t flags;            /* 16: finger off: ZELQUARNE_MOUSE_FLAG_*; else 0 */
  void* customData;          /* 24: the listener's own pointer, as it was added */
} ZELQUARNE_MOUSE_EVENT;     /* 32 bytes */

/* A listener answers 0 to keep the library from acting on the event (no click, no wheel input);
 * any other answer lets it act. Listeners run on the library's navigation thread, one at a
 * time, and may add or remove listeners (themselves included) from within. */
typedef int32_t (*ZELQUARNE_MOUSE_EMULATION_CALLBACK)(ZELQUARNE_MOUSE_EVENT* pEvent);

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#ifdef __cplusplus
#define ZELQUARNE_MOUSE_ASSERT(cond) static_assert(cond, #cond)
#else
#define ZELQUARNE_MOUSE_ASSERT(cond) _Static_assert(cond, #cond)
#endif
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EMULATION_SETTINGS, supported) == 0);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EMULATION_SETTINGS, emulating) == 2);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EMULATION_SETTINGS, tapInterval) == 4);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EMULATION_SETTINGS, doubleClickInterval) == 8);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EMULATION_SETTINGS, autoRepeatRate) == 12);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EMULATION_SETTINGS, reserved) == 16);
ZELQUARNE_MOUSE_ASSERT(sizeof(ZELQUARNE_MOUSE_EMULATION_SETTINGS) == 28);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EVENT, type) == 0);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EVENT, time) == 4);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EVENT, dXdY) == 8);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EVENT, dXdY.dY) == 12);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EVENT, flags) == 16);
ZELQUARNE_MOUSE_ASSERT(offsetof(ZELQUARNE_MOUSE_EVENT, customData) == 24);
ZELQUARNE_MOUSE_ASSERT(sizeof(ZELQUARNE_MOUSE_EVENT) == 32);
#undef ZELQUARNE_MOUSE_ASSERT
#endif

/* Reads the settings from the service into *pSettings, and the library takes its tap,
 * double-tap and repeat times from them: the service's status (100), or -1 for NULL or when
 * the service cannot be reached. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelGetMouseEmulationSettings(
    ZELQUARNE_MOUSE_EMULATION_SETTINGS* pSettings);
/* Writes the settings to the service and, on 100, switches this process's navigation on when
 * both supported and emulating are set, off otherwise. The library keeps the times it read
 * last until the settings are read again. The service's status, or -1 (NULL, no service). */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelSetMouseEmulationSettings(
    const ZELQUARNE_MOUSE_EMULATION_SETTINGS* pSettings);
/* 1 when the settings can be read and have both supported and emulating set, else 0. */
ZEL_EXPORT int32_t zelIsSensorEmulatingMouse(void);
/* Switches mouse emulation on (on != 0, if the sensor supports it) or off: the status of
 * reading or writing the settings. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelEmulateMouse(int32_t on);
/* Adds a listener (newest first): 100; -2 for a NULL callback; -1 on failure. The same
 * callback may be added more than once. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelAddMouseEmulationListener(
    ZELQUARNE_MOUSE_EMULATION_CALLBACK callback, void* customData);
/* Removes the newest listener with this callback: 100; -2 for NULL; -1 when there is none. A
 * removal waits for a call of that listener running on another thread. */
ZEL_EXPORT ZELQUARNE_SENSOR_STATUS zelRemoveMouseEmulationListener(
    ZELQUARNE_MOUSE_EMULATION_CALLBACK callback);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZELQUARNE_SENSOR_H_ */
