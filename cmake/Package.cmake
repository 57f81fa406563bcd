# Installation and the Debian package.
#   cmake --install <build> --prefix P     bin/ the user's tools, lib/prepatch-suite/ the
#                                          extractor program and VantrellPrepatch.app,
#                                          share/prepatch-suite/ docs, share/man/man1/ pages
#   cpack -G DEB (in <build>)              prepatch-suite_<version>_<arch>.deb for /usr
set(SUITE_DOC_DIR share/${SUITE_PACKAGE})

# The signing tool is the user's; `open` is not: it is shipped inside the
# bundle only, as Debian's /usr/bin/open is an unrelated tool.
install(TARGETS bundlesign RUNTIME DESTINATION bin)
# What the installed programs find relative to themselves.
install(DIRECTORY ${PREPATCH_BUNDLE_DIR} DESTINATION ${SUITE_PRIVATE_DIR} USE_SOURCE_PERMISSIONS)
# The bundle is copied as a folder (it gathers programs and plug-ins from
# several targets), so its ELF files are stripped here when the install strips.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    file(GLOB_RECURSE bundle_files \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${SUITE_PRIVATE_DIR}/VantrellPrepatch.app/*\")
    foreach(f \${bundle_files})
      file(READ \"\${f}\" magic LIMIT 4 HEX)
      if(magic STREQUAL \"7f454c46\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${f}\" RESULT_VARIABLE stripped)
        if(NOT stripped EQUAL 0)
          message(FATAL_ERROR \"cannot strip \${f}\")
        endif()
      endif()
    endforeach()
  endif()")
install(FILES README.md docs/decisions.md docs/conventions.md DESTINATION ${SUITE_DOC_DIR})
install(FILES platform/README.md DESTINATION ${SUITE_DOC_DIR} RENAME platform.md)

# Man pages and the package's changelog go in compressed, as Debian keeps them.
set(suite_gzipped)
foreach(source docs/man/kvx.1 docs/man/seapack.1 docs/man/bundlesign.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(gz ${CMAKE_BINARY_DIR}/package/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/${source} ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND suite_gzipped ${gz})
endforeach()
add_custom_target(suite_package_files ALL DEPENDS ${suite_gzipped})
install(FILES ${CMAKE_BINARY_DIR}/package/kvx.1.gz ${CMAKE_BINARY_DIR}/package/seapack.1.gz
        ${CMAKE_BINARY_DIR}/package/bundlesign.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz packaging/copyright DESTINATION share/doc/${SUITE_PACKAGE})

set(SUITE_PACKAGE_MAINTAINER "Prepatch suite developers <prepatch-suite@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME ${SUITE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prepares an installed game title for its new launcher")
set(CPACK_PACKAGE_DESCRIPTION
    "The tools to build and inspect the self-extracting VantrellPrepatch program.\nkvx makes and reads kvx game archives; seapack builds an extractor that\ncarries the VantrellPrepatch.app bundle, which finds the installed title,\nmigrates its user data and language settings and starts its signed launcher.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SUITE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from dpkg-shlibdeps over the staged programs; the alert
# plug-ins' libraries are recommended only (packaging/Shlibdeps.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/Shlibdeps.cmake)
# seapack runs objcopy to add the payload sections.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "binutils")
set(CPACK_GENERATOR DEB)
include(CPack)
