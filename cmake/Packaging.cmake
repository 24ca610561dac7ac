# Installation and packaging: the public headers, the two libraries and the
# tool under GNUInstallDirs, an exported CMake package (find_package(hwsched
# CONFIG) gives hwsched::binder_ndk and hwsched::hwsched_ndk), a pkg-config
# file per library. The Debian packages (debian/, scripts/package) are made
# from this install by debhelper.
#
# Included last by the top-level CMakeLists, so every target it installs
# already exists; each one is installed only when present.
include(CMakePackageConfigHelpers)

set(HWSCHED_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/hwsched")
set(HWSCHED_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}/packaging")

# Public headers: each component keeps its own include/ tree, and all of them
# install into one include directory, as users include them.
foreach(include_root platform/include interface/include service/include client/include)
  if(IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${include_root}")
    install(DIRECTORY "${PROJECT_SOURCE_DIR}/${include_root}/"
            DESTINATION "${HWSCHED_INSTALL_INCLUDEDIR}"
            COMPONENT development
            FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()

# Installed programs and libraries find their siblings relative to
# themselves, so a prefix can be moved (a temporary prefix, a package
# unpacked anywhere) without LD_LIBRARY_PATH.
set(hwsched_exported_targets)
foreach(target binder_ndk_headers binder_ndk hwsched_ndk)
  if(TARGET ${target})
    list(APPEND hwsched_exported_targets ${target})
  endif()
endforeach()
if(TARGET hwsched_ndk)
  set_target_properties(hwsched_ndk PROPERTIES INSTALL_RPATH "$ORIGIN")
  # Users include the interface headers from the installed include directory.
  target_include_directories(hwsched_ndk INTERFACE
    $<INSTALL_INTERFACE:${HWSCHED_INSTALL_INCLUDEDIR}>)
endif()

install(TARGETS ${hwsched_exported_targets}
        EXPORT hwschedTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)

if(TARGET hwsched)
  set_target_properties(hwsched PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS hwsched RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
endif()

install(EXPORT hwschedTargets
        NAMESPACE hwsched::
        DESTINATION "${HWSCHED_CMAKE_PACKAGE_DIR}"
        COMPONENT development)

configure_package_config_file(
  "${HWSCHED_PACKAGING_DIR}/hwschedConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/packaging/hwschedConfig.cmake"
  INSTALL_DESTINATION "${HWSCHED_CMAKE_PACKAGE_DIR}")
# The interface is versioned by its major number: a client of version 1 builds
# against any 1.x package, never against 2.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/packaging/hwschedConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
          "${PROJECT_BINARY_DIR}/packaging/hwschedConfig.cmake"
          "${PROJECT_BINARY_DIR}/packaging/hwschedConfigVersion.cmake"
        DESTINATION "${HWSCHED_CMAKE_PACKAGE_DIR}"
        COMPONENT development)

# pkg-config files. The prefix is found from where the file lies, so an
# install moved to another prefix (cmake --install --prefix, a package
# unpacked elsewhere) still points at itself. The interface library's file
# name has no "lib" prefix, so it is linked by its file name (-l:NAME).
file(RELATIVE_PATH HWSCHED_PC_PREFIX_FROM_PCFILEDIR
     "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" HWSCHED_PC_PREFIX_FROM_PCFILEDIR "${HWSCHED_PC_PREFIX_FROM_PCFILEDIR}")
foreach(pc binder_ndk hwsched_ndk)
  if(TARGET ${pc})
    if(pc STREQUAL "hwsched_ndk")
      set(HWSCHED_PC_LIBRARY_FILE "$<TARGET_FILE_NAME:hwsched_ndk>")
    endif()
    configure_file("${HWSCHED_PACKAGING_DIR}/${pc}.pc.in"
                   "${PROJECT_BINARY_DIR}/packaging/${pc}.pc.configured" @ONLY)
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/packaging/${pc}.pc"
                  INPUT "${PROJECT_BINARY_DIR}/packaging/${pc}.pc.configured")
    install(FILES "${PROJECT_BINARY_DIR}/packaging/${pc}.pc"
            DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
            COMPONENT development)
  endif()
endforeach()
