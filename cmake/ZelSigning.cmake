# SPDX-License-Identifier: LGPL-2.1-or-later
# Code signing of executables at build time.
#
# zel_sign_executable(target): after every link of `target`, writes the detached signature
# "<executable>.sig". An ELF program is signed over what the loader maps of it, so stripping
# the installed program (as packaging does) keeps the signature valid.
#
# The key: ZEL_SIGNING_KEY names a release signing key (Ed25519 private key PEM) kept outside
# the tree; without it a development key pair is made once in the build tree (never in the
# source tree): ${ZEL_DEV_SIGNING_DIR}/dev_signing_key.pem (private, 0600). Either way
# ${ZEL_DEV_TRUSTED_KEY} is the public key that verifies this build's signatures; it is installed
# as <sysconfdir>/zelQUARNE/trusted_key.pem, and tests point ZEL_TRUSTED_KEY at it.
include_guard(GLOBAL)

set(ZEL_SIGNING_KEY "" CACHE FILEPATH
    "Ed25519 private key (PEM) to sign the service with; empty: a development key made in the build tree")
set(ZEL_DEV_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing" CACHE INTERNAL "development signing keys")
if(ZEL_SIGNING_KEY)
  get_filename_component(zel_key_abs "${ZEL_SIGNING_KEY}" ABSOLUTE)
  if(NOT EXISTS "${zel_key_abs}")
    message(FATAL_ERROR "ZEL_SIGNING_KEY: ${ZEL_SIGNING_KEY} does not exist")
  endif()
  file(RELATIVE_PATH zel_key_rel "${PROJECT_SOURCE_DIR}" "${zel_key_abs}")
  if(NOT zel_key_rel MATCHES "^\\.\\./")
    message(FATAL_ERROR "ZEL_SIGNING_KEY: a release key does not belong in the source tree")
  endif()
  set(ZEL_SIGNING_PRIVATE_KEY "${zel_key_abs}" CACHE INTERNAL "")
  set(ZEL_DEV_TRUSTED_KEY "${ZEL_DEV_SIGNING_DIR}/release_trusted_key.pem" CACHE INTERNAL "")
else()
  set(ZEL_SIGNING_PRIVATE_KEY "${ZEL_DEV_SIGNING_DIR}/dev_signing_key.pem" CACHE INTERNAL "")
  set(ZEL_DEV_TRUSTED_KEY "${ZEL_DEV_SIGNING_DIR}/dev_trusted_key.pem" CACHE INTERNAL "")
endif()

function(_zel_signing_key_target)
  if(TARGET zel_dev_signing_key)
    return()
  endif()
  file(MAKE_DIRECTORY "${ZEL_DEV_SIGNING_DIR}")
  if(ZEL_SIGNING_KEY)
    add_custom_command(
      OUTPUT "${ZEL_DEV_TRUSTED_KEY}"
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:zel_sign> pubkey "${ZEL_SIGNING_PRIVATE_KEY}" "${ZEL_DEV_TRUSTED_KEY}"
      DEPENDS zel_sign "${ZEL_SIGNING_PRIVATE_KEY}"
      COMMENT "Writing the public key of the release signing key"
      VERBATIM)
    add_custom_target(zel_dev_signing_key DEPENDS "${ZEL_DEV_TRUSTED_KEY}")
  else()
    add_custom_command(
      OUTPUT "${ZEL_SIGNING_PRIVATE_KEY}" "${ZEL_DEV_TRUSTED_KEY}"
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:zel_sign> genkey "${ZEL_SIGNING_PRIVATE_KEY}" "${ZEL_DEV_TRUSTED_KEY}"
      DEPENDS zel_sign
      COMMENT "Creating the development signing key"
      VERBATIM)
    add_custom_target(zel_dev_signing_key DEPENDS "${ZEL_SIGNING_PRIVATE_KEY}" "${ZEL_DEV_TRUSTED_KEY}")
  endif()
endfunction()

function(zel_sign_executable target)
  if(NOT TARGET zel_sign)
    message(FATAL_ERROR "zel_sign_executable(${target}): the zel_sign helper is not defined")
  endif()
  _zel_signing_key_target()
  add_dependencies(${target} zel_dev_signing_key zel_sign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:zel_sign> sign "${ZEL_SIGNING_PRIVATE_KEY}" $<TARGET_FILE:${target}>
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()
