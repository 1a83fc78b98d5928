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
  printf("%s\n", text);
  return 0;
}
