// Kx7: the hand-over of the raw lines in the print buffer to the line parser.
#include "image/sensor_data.h"
#include "sensor/kx7.h"
#include "utility/vtrace.h"

namespace zel {

int32_t Kx7::processPrintData(SensorData* data, uint32_t length) {
  std::lock_guard lock(m_bufferLock);
  if (data == nullptr || m_printBuffer.isNull() || length > m_printBuffer.length()) {
    ZEL_TRACE(VTRACE_ERROR | VTRACE_SENSOR, false, "processPrintData:: no memory");
    return 109;
  }
  m_dataLength = length;
  data->SensorName() = getName();
  data->SetFlexTapeID(getFlexTapeID());
  data->SetSensorInfoWord(getSensorInfoWord());
  data->SetFlexVersion(getFlexVersion());
  for (uint32_t id = 0; id < protocol::kSensorParameterCount; ++id) data->SetParameter(id, m_sensorInfo.parameters[id]);
  return 103;
}

}  // namespace zel
