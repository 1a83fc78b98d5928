# Code signing of executables at build time.
#
# zel_sign_executable(target): after every link of `target`, writes the detached signature
# "<executable>.sig". The development key pair is made once in the build tree (never in the
# source tree): ${ZEL_DEV_SIGNING_DIR}/dev_signing_key.pem (private, 0600) and
# ${ZEL_DEV_TRUSTED_KEY} (public; point ZEL_TRUSTED_KEY at it to trust development builds).
include_guard(GLOBAL)

set(ZEL_DEV_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing" CACHE INTERNAL "development signing keys")
set(ZEL_DEV_SIGNING_KEY "${ZEL_DEV_SIGNING_DIR}/dev_signing_key.pem" CACHE INTERNAL "")
set(ZEL_DEV_TRUSTED_KEY "${ZEL_DEV_SIGNING_DIR}/dev_trusted_key.pem" CACHE INTERNAL "")

function(_zel_signing_key_target)
  if(TARGET zel_dev_signing_key)
    return()
  endif()
  file(MAKE_DIRECTORY "${ZEL_DEV_SIGNING_DIR}")
  add_custom_command(
    OUTPUT "${ZEL_DEV_SIGNING_KEY}" "${ZEL_DEV_TRUSTED_KEY}"
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:zel_sign> genkey "${ZEL_DEV_SIGNING_KEY}" "${ZEL_DEV_TRUSTED_KEY}"
    DEPENDS zel_sign
    COMMENT "Creating the development signing key"
    VERBATIM)
  add_custom_target(zel_dev_signing_key DEPENDS "${ZEL_DEV_SIGNING_KEY}" "${ZEL_DEV_TRUSTED_KEY}")
endfunction()

function(zel_sign_executable target)
  if(NOT TARGET zel_sign)
    message(FATAL_ERROR "zel_sign_executable(${target}): the zel_sign helper is not defined")
  endif()
  _zel_signing_key_target()
  add_dependencies(${target} zel_dev_signing_key zel_sign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:zel_sign> sign "${ZEL_DEV_SIGNING_KEY}" $<TARGET_FILE:${target}>
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()
