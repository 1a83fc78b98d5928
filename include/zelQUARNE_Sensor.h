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

/* ---- Capture ----------------------------------------------------------------------------- */

/* ---- Settings ---------------------------------------------------------------------------- */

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
 * 1: -2. *phBitmap is NULL whenever the result is not 100. */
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
 * Records without a grey image, wrong versions and oversized images as for zelCreateBitmap;
 * such records are never written to. */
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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZELQUARNE_SENSOR_H_ */
