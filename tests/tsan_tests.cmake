# Race-detector build settings and the tests labelled "concurrency": those where threads of one
# process share state. Tests whose only parallelism is other processes are left out: the race
# detector sees one process at a time, so there it only costs time.

# <test binary target> <regular expression on the full test name>, any number of pairs.
set(ZEL_CONCURRENCY_TESTS
  zel_utility_test "^(VAtomicCounter|VListConcurrency|VMutex)\\."
  zel_utility_test "^VListIterator\\.RemovalFromAnotherThread"
  zel_utility_test "^VLocker\\.QueuedWaiters"
  zel_utility_test "^SynchronisationTrace\\.MutexOfAKilledOwner"
  zel_utility_test "^TraceFixture\\.LinesFromManyThreads"
  platform_test "^(EventRules|MutexRules)\\."
  platform_test "^WaitRules\\.WaitAnyWorksOnKernelsWithoutMultiWait"
  # Signal delivery under the race detector's runtime loses the host's first SIGTERM now and
  # then, so the signal test of the session-end watcher stays out of this run.
  zel_platform_system_test "^(MessageWindow|RegisteredMessage)\\."
  zel_platform_system_test "^SessionEnd\\.DeliveredOnlyToWindows"
  sensor_test "^(ListeningHandler|NotifierWithService|NotifierWithoutService)\\."
  sensor_test "^(SensorHandle|SuspendReadiness)\\."
  protocol_test "^VMailBox\\."
  sensor_test "^SensorBracket\\.ClosingWaits"
  sensor_test "^SensorGroup\\.ReferencesFromManyThreads"
  sensor_test "^Kx7WithService\\.(RemovalClosesAndInsertionReopens|ResetTakesTheUnitAwayAndWaitsForItsReturn)"
  service_test "^(FaultyService|ServiceRoundTrip|ServiceTrouble|ServiceDeath)\\."
  service_test "^ServiceExecutable\\.LibraryInitialises"
  api_frame_test "^FramedExports\\."
  connection_api_test "^ConnectionApi\\."
  settings_api_test "^SettingsExports\\."
  lifecycle_test "^Lifecycle\\."
  capture_api_test "^GetFingerprintFromServiceUnits\\."
  interleaved_captures_test "^InterleavedCaptures\\."
  capture_end_to_end_test "^CaptureThroughService\\."
  bitmap_handles_test "^BitmapHandles\\.Threads"
  image_processing_test "^ImageProcessingEngine\\.Parallel"
  simulator_test "^SwipeSimulator\\.ServesSeveralThreads"
)

# Test names are known only when CTest lists each binary, so the labels are set by a script
# CTest reads right after a folder's own test list.
set(_zel_concurrency_dirs "")
set(_zel_concurrency_targets "")
list(LENGTH ZEL_CONCURRENCY_TESTS _zel_n)
math(EXPR _zel_last "${_zel_n} - 1")
foreach(_zel_i RANGE 0 ${_zel_last} 2)
  math(EXPR _zel_j "${_zel_i} + 1")
  list(GET ZEL_CONCURRENCY_TESTS ${_zel_i} _zel_target)
  list(GET ZEL_CONCURRENCY_TESTS ${_zel_j} _zel_regex)
  if(NOT TARGET ${_zel_target})
    continue()
  endif()
  get_target_property(_zel_dir ${_zel_target} SOURCE_DIR)
  string(MAKE_C_IDENTIFIER "${_zel_dir}" _zel_key)
  if(NOT _zel_key IN_LIST _zel_concurrency_dirs)
    list(APPEND _zel_concurrency_dirs ${_zel_key})
    set(_zel_dir_${_zel_key} ${_zel_dir})
    set(_zel_script_${_zel_key} "")
  endif()
  list(APPEND _zel_concurrency_targets ${_zel_target})
  string(APPEND _zel_script_${_zel_key}
    "foreach(t IN LISTS ${_zel_target}_TESTS)\n"
    "  if(t MATCHES [==[${_zel_regex}]==])\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES LABELS concurrency)\n"
    "  endif()\n"
    "endforeach()\n")
endforeach()
foreach(_zel_key IN LISTS _zel_concurrency_dirs)
  set(_zel_file ${CMAKE_CURRENT_BINARY_DIR}/concurrency_labels_${_zel_key}.cmake)
  file(GENERATE OUTPUT ${_zel_file} CONTENT "${_zel_script_${_zel_key}}")
  set_property(DIRECTORY ${_zel_dir_${_zel_key}} APPEND PROPERTY TEST_INCLUDE_FILES ${_zel_file})
endforeach()

# Builds just what the labelled tests run (their binaries bring the service and tools they start).
list(REMOVE_DUPLICATES _zel_concurrency_targets)
add_custom_target(zel_concurrency_tests)
if(_zel_concurrency_targets)
  add_dependencies(zel_concurrency_tests ${_zel_concurrency_targets})
endif()
