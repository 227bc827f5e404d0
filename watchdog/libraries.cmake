# Packages the watchdog core needs beyond the shared runtime: OpenSSL for the alert
# mail's TLS, base64 and CRAM-MD5; Windows Sockets for its connection.
find_package(OpenSSL 3.0 REQUIRED)
target_link_libraries(watchdog_core PUBLIC OpenSSL::SSL OpenSSL::Crypto)
if(WIN32)
  target_link_libraries(watchdog_core PUBLIC ws2_32)
endif()
