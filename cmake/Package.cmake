# The package other programs build on: cmake --install puts the libraries,
# their public headers, the module file and QuellixConfig.cmake under the
# prefix, and find_package(Quellix) gives Quellix::emsa (the EMSA reader),
# Quellix::standalone (the stand-alone host and its image files),
# Quellix::records, ::plots and ::history (the data side, where the build has
# it) and Quellix_MODULE (the module file's path).
include(CMakePackageConfigHelpers)

quellix_install(quellix_numeric numeric HEADERS numeric)
# Every library an installed one links is installed too (else the export
# fails at configure time, naming both).
if(TARGET quellix_parallel)
  quellix_install(quellix_parallel parallel HEADERS parallel)
endif()
quellix_install(quellix_emsa emsa HEADERS emsa)
set(QUELLIX_PACKAGE_COMPONENTS emsa)
if(TARGET quellix_standalone)
  quellix_install(quellix_hostobjects hostobjects HEADERS host/DMHostInterface.h standalone)
  quellix_install(quellix_standalone standalone)
  quellix_install(quellix_dmfile dmfile)
  list(APPEND QUELLIX_PACKAGE_COMPONENTS standalone)
  if(TARGET quellix_outputfile)
    quellix_install(quellix_outputfile outputfile)
  endif()
  if(TARGET quellix_ffi)
    install(TARGETS quellix_ffi EXPORT QuellixTargets)  # libffi found without pkg-config
  endif()
endif()

# The data side: the NiOx analyses (not the module's host driver), the
# records, the plots and the QC history.
if(TARGET quellix_history)
  quellix_install(quellix_niox niox HEADERS niox EXCLUDE NiOx.hpp)
  quellix_install(quellix_records records HEADERS records)
  quellix_install(quellix_plots plots HEADERS plots)
  quellix_install(quellix_history history HEADERS history)
  list(APPEND QUELLIX_PACKAGE_COMPONENTS records plots history)
endif()

install(TARGETS DMQuellix COMPONENT module LIBRARY DESTINATION ${QUELLIX_INSTALL_MODULEDIR}
        RUNTIME DESTINATION ${QUELLIX_INSTALL_MODULEDIR})
install(EXPORT QuellixTargets NAMESPACE Quellix:: DESTINATION ${QUELLIX_INSTALL_CMAKEDIR}
        COMPONENT development)

# What the installed targets link besides each other, found again by the
# consumer.
set(QUELLIX_FFI_BY_PKG_CONFIG OFF)
if(QUELLIX_FFI STREQUAL "PkgConfig::LIBFFI")
  set(QUELLIX_FFI_BY_PKG_CONFIG ON)
endif()
set(QUELLIX_MODULE_FILE_NAME
    ${CMAKE_SHARED_LIBRARY_PREFIX}DMQuellix${CMAKE_SHARED_LIBRARY_SUFFIX})
if(WIN32)
  set(QUELLIX_MODULE_FILE_NAME DMQuellix${CMAKE_SHARED_LIBRARY_SUFFIX})
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuellixConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/QuellixConfig.cmake
                              INSTALL_DESTINATION ${QUELLIX_INSTALL_CMAKEDIR}
                              PATH_VARS QUELLIX_INSTALL_MODULEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/QuellixConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/QuellixConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/QuellixConfigVersion.cmake
        DESTINATION ${QUELLIX_INSTALL_CMAKEDIR} COMPONENT development)
