# The tray client makes one plain-HTTP request (the version check): nothing of
# a TLS stack or of libcurl may be loaded for it. Run with
#   cmake -DPROGRAM=<zerkon_vistel> -P LinkedLibraries.cmake
execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE libraries RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed")
endif()
foreach(forbidden libcurl libgnutls libssl libcrypto libssh2 libldap libQt6Network)
  if(libraries MATCHES "${forbidden}")
    message(FATAL_ERROR "${PROGRAM} loads ${forbidden}:\n${libraries}")
  endif()
endforeach()
