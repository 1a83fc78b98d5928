/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Compiled as C: the public header must stand on its own without C++. */
#include "zelQUARNE_Sensor.h"

int main(void) {
  ZELQUARNE_SENSOR_STATUS ok = ZELQUARNE_SENSOR_OK;
  return (ok == 100 && ZELQUARNE_SENSOR_signatureFailed == -5) ? 0 : 1;
}
