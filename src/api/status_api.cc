// Placeholder translation unit until the status exports land.
#include "zelQUARNE_Sensor.h"
