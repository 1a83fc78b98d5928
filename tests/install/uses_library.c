/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* An application of the installed library: includes the public header and calls exports that
 * work without a service. */
#include <stdio.h>
#include <string.h>

#include <zelQUARNE_Sensor.h>

int main(void) {
  char text[128];
  int32_t n = zelStatusToString(ZELQUARNE_SENSOR_printReady, text, sizeof text);
  if (n <= 0 || (size_t)n != strlen(text)) {
    fprintf(stderr, "zelStatusToString gave %d\n", (int)n);
    return 1;
  }
  /* Capture records are usable without a service: an empty one is released at once. */
  ZELQUARNE_FINGERPRINT record;
  memset(&record, 0, sizeof record);
  record.m_version = ZELQUARNE_RECORD_VERSION;
  if (zelFreeCapturedFingerprint(&record) != ZELQUARNE_SENSOR_OK ||
      zelSetImageOrientation(1, 0) != ZELQUARNE_SENSOR_OK) {
    fprintf(stderr, "record and settings exports failed\n");
    return 1;
  }
  printf("%s\n", text);
  return 0;
}
