// SPDX-License-Identifier: LGPL-2.1-or-later
// _SENSOR_HANDLE: what zelConnectToSensor gives the caller. It stands for one sensor index (or
// -1 for all of them) and owns a dynamic SensorGroup in which its sensors live. Sensors are
// made lazily by getSensor and thrown away by kill, so a handle outlives the removal of its
// device and makes a new sensor when it comes back (kill(1) keeps it revivable; kill(0) ends
// it). It keeps the caller's settings (capture mode, image data bit depth, filter level), a
// finger-position cache, the state of the two GPIO lines with a blink thread per output line,
// the SPI flash object and the TTA listener.
//
// The labels are copied (a null label is ""), so callers need not keep their strings alive.
//
// Threads: sensor creation and destruction of all handles are serialised by one process-wide
// handle-class lock; GPIO state changes by the system-wide "GPIOMutex". Everything else is
// called by one export at a time for a given handle, or through the event hooks on the
// notifier thread.
//
// The handle list: gpSensorHandles with its semaphore gpSensorHandlesSemaphore are made and
// destroyed by initialisation; connect and close hold the semaphore for their whole run.
// Other exports use a handle through a SensorHandlePin, which keeps a concurrent close from
// destroying the handle until the pin is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/status_codes.h"
#include "sensor/sensor.h"
#include "utility/vlist.h"
#include "utility/vmutex.h"
#include "utility/vsemaphore.h"

namespace zel {

class SensorGroup;
class SPIFlash;

// Something the handle owns on another subsystem's behalf (the TTA listener).
class SensorHandleAttachment {
 public:
  virtual ~SensorHandleAttachment() = default;
};

class _SENSOR_HANDLE {
 public:
  static constexpr uint32_t kGuard1 = 0x24895832u;
  static constexpr uint32_t kGuard1Freed = 0x24895831u;
  static constexpr uint32_t kGuard2 = 0x19573276u;
  static constexpr uint32_t kGuard2Freed = 0x19573275u;
  static constexpr uint32_t kFingerPositionCacheMs = 21;

  enum KillState : uint32_t { nonRevivable = 0, revivable = 1 };

  _SENSOR_HANDLE(const char* commLabel, const char* sensorLabel, uint64_t reserved, uint32_t kinds,
                 int32_t sensorIndex, uint8_t disableFlashUpdate);
  virtual ~_SENSOR_HANDLE();
  _SENSOR_HANDLE(const _SENSOR_HANDLE&) = delete;
  _SENSOR_HANDLE& operator=(const _SENSOR_HANDLE&) = delete;

  // ---- Event listener operations (called on the notifier thread) ----
  virtual bool suspendEvent();
  virtual bool resumedEvent();
  virtual bool removedEvent(uint32_t unit);
  // A unit appeared in map slot `unit`: a handle for all sensors (index -1) that is still
  // revivable and has no sensor for that unit makes one.
  virtual bool insertedEvent(uint32_t unit);

  // ---- Sensors ----
  Sensor* getSensor();
  int32_t getSensorError() const { return m_getSensorError.load(); }
  void kill(uint32_t killState);
  void setKillState(uint32_t killState);
  uint32_t killState() const { return m_killState.load(); }
  SensorGroup* group() const { return m_group; }
  int32_t sensorIndex() const { return m_sensorIndex; }

  int32_t beginPrintAcquisition(const std::shared_ptr<SensorData>& data, uint32_t maxScanLines,
                                uint32_t a, uint32_t b, uint32_t timeout);
  int32_t printAcquisitionStatus();
  int32_t abortPrintAcquisition();
  bool getFingerPosition(FingerPosition* out);
  int32_t isSensorAvailable();
  uint32_t tickSkipped() const { return m_tickSkipped; }

  // ---- Caller settings ----
  void CaptureMode(uint32_t mode) { m_captureMode.store(mode); }
  uint32_t CaptureMode() const { return m_captureMode.load(); }
  void setImageDataBitDepth(uint16_t bits) { m_imageDataBitDepth.store(bits); }
  uint16_t getImageDataBitDepth() const { return m_imageDataBitDepth.load(); }
  uint32_t* displayFilterLevel() { return &m_filterLevel; }

  bool matches(const char* commLabel, const char* sensorLabel, uint64_t reserved, uint32_t kinds,
               int32_t sensorIndex) const;
  bool isFromGroup(const void* p) const { return p == this; }

  // The flash object of the handle's sensor, made on first use; null without a sensor.
  SPIFlash* getSPIFlash();
  SensorHandleAttachment* getTTAListener() const { return m_ttaListener.get(); }
  // Takes ownership; the previous listener is destroyed.
  void setTTAListener(std::unique_ptr<SensorHandleAttachment> listener);
  // Hands the listener over (the handle has none after), so that it can be destroyed outside
  // the caller's locks.
  std::unique_ptr<SensorHandleAttachment> takeTTAListener() { return std::move(m_ttaListener); }

  // ---- GPIO lines (0 and 1) ----
  struct GPIOLine {
    uint32_t line = 0;
    uint32_t period = 0;       // outputs: 100 ms units; inputs: low byte is the active flag
    uint8_t lastInput = 0;
    uint8_t output = 0;
    uint8_t isInput = 0;
    _SENSOR_HANDLE* handle = nullptr;
    std::thread thread;
    bool hasEvents = false;    // the stop/done pair exists
    bool stop = false;
    bool done = false;
    std::mutex eventLock;
    std::condition_variable eventSignal;
  };
  // The state of a line; null for a line other than 0 or 1. Change it under gpioMutex().
  GPIOLine* gpioLine(uint32_t line) { return line < 2 ? &m_gpio[line] : nullptr; }
  VMutex& gpioMutex() { return *m_gpioMutex; }
  void startGPIOThread(uint32_t line);
  void killGPIOThread(uint32_t line);
  bool gpioThreadRunning(uint32_t line);
  // The line operations. Each holds gpioMutex for its command and lets go of it on every
  // path; the line state changes only when the sensor took the command. -2 for a line other
  // than 0 or 1, the sensor error without a sensor, 130 when the mutex cannot be had, else the
  // command's status (see sendGPIOCommand).
  int32_t configureGPIn(uint32_t line, uint32_t active);
  int32_t getGPIn(uint32_t line, bool* value);
  // Sets an output line through the GPIO writer and stores the value when it was taken.
  int32_t setGPOut(uint32_t line, uint8_t value);
  // Stops the line's blink thread before it takes the mutex (a blink thread waits for the
  // mutex in setGPOut); a period of 0 is a steady output without a thread.
  int32_t configureGPOut(uint32_t line, uint32_t period, uint8_t value);
  // The command that drives an output line on the sensor; null installs the sensor's GPIO
  // command (the default). Tests put a recorder here.
  using GPOutWriter = int32_t (*)(_SENSOR_HANDLE* handle, uint32_t line, uint8_t value);
  static void setGPOutWriter(GPOutWriter writer) noexcept;

  // Whether both guard words hold their live values (traces a freed or corrupt handle).
  bool checkGuards(const char* method) const;

  // Registration with the event notifier. The event layer installs these; without them the
  // handle is not registered (it still works, it just hears no events).
  struct ListenerHooks {
    void (*add)(_SENSOR_HANDLE* handle, uint32_t priority);
    void (*remove)(_SENSOR_HANDLE* handle);
  };
  static void setListenerHooks(const ListenerHooks* hooks) noexcept;

 private:
  static void gpioThreadMain(GPIOLine* state);
  void traceMade(const char* where, uint32_t index, Sensor* made);

  uint32_t m_guard1 = kGuard1;
  SensorGroup* m_group = nullptr;
  std::atomic<Sensor*> m_sensor{nullptr};
  std::unique_ptr<SPIFlash> m_spiFlash;
  std::unique_ptr<SensorHandleAttachment> m_ttaListener;
  std::atomic<int32_t> m_getSensorError{status::printError};
  int32_t m_sensorIndex;
  uint8_t m_disableFlashUpdate;
  uint32_t m_kinds;
  uint32_t m_filterLevel = 2;
  std::atomic<uint32_t> m_captureMode{1};
  std::atomic<uint32_t> m_killState{revivable};
  std::string m_commLabel;
  std::string m_sensorLabel;
  uint64_t m_reserved;
  std::mutex m_positionMutex;  // the finger-position cache
  FingerPosition m_fingerPosition;
  uint32_t m_lastPositionTime;
  uint32_t m_tickSkipped = 0;
  std::atomic<uint16_t> m_imageDataBitDepth{8};
  GPIOLine m_gpio[2];
  std::unique_ptr<VMutex> m_gpioMutex;
  bool m_registered = false;
  uint32_t m_guard2 = kGuard2;
};

// ---- The process's handle list ----

extern std::atomic<VList<_SENSOR_HANDLE>*> gpSensorHandles;
extern std::atomic<VSemaphore*> gpSensorHandlesSemaphore;

// Makes the list and its semaphore when missing (semaphore first); false when either fails.
bool createSensorHandleList() noexcept;
// Destroys every handle still listed (under the semaphore), then the list and the semaphore.
void destroySensorHandleList() noexcept;
// Removes and destroys every listed handle under the semaphore (uninitialisation's "kill all
// sensor handles"); the list itself stays.
void killAllSensorHandles() noexcept;
// Removes and deletes every handle of `list`; the caller holds the handle semaphore. The
// handles' TTA listeners are handed back, to be stopped once the semaphore is free: a stop
// waits for the listener's callback, which may be waiting for that semaphore.
std::vector<std::unique_ptr<SensorHandleAttachment>> removeAllSensorHandles(VList<_SENSOR_HANDLE>& list);
// The flash size of a handle's sensor: 100 with *size in bytes (0 for an unknown part); -2 for
// a null argument; -1 when the handle has no sensor (no flash object). *size starts at 0.
int32_t xzelGetFlashInfo(_SENSOR_HANDLE* handle, uint32_t* size) noexcept;

// Membership test of the handle list, for the call frame (setHandleValidator).
bool isListedSensorHandle(const void* handle) noexcept;

// Holds a listed handle for a scope: a close on another thread waits until the pin is gone
// before it destroys the handle. get() is null when the handle is not listed (a handle other
// than null is then traced as an error: a closed or foreign handle). A close from the
// pinning thread itself (a callback inside the call) cannot wait for itself: it is refused
// (pinnedByThisThread).
bool pinnedByThisThread(const void* handle) noexcept;

class SensorHandlePin {
 public:
  explicit SensorHandlePin(const void* handle);
  ~SensorHandlePin();
  SensorHandlePin(const SensorHandlePin&) = delete;
  SensorHandlePin& operator=(const SensorHandlePin&) = delete;
  _SENSOR_HANDLE* get() const { return m_handle; }
  _SENSOR_HANDLE* operator->() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  std::unique_ptr<VList<_SENSOR_HANDLE>::Iterator> m_it;
  _SENSOR_HANDLE* m_handle = nullptr;
};

}  // namespace zel
