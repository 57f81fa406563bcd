# The programs that reach a player's machine (the extractor, the bundle's
# programs) need nothing there but the C library: they link the static
# archives of their libraries and the C++ runtime. Everything else links the
# shared libraries, so that a tool never holds two copies of one library (its
# libzip brings the shared libcrypto and zlib).
#
#   suite_self_contained(TARGET...)   marks programs as shipped
#   suite_bundle_frameworks(TARGET FOLDER RELATIVE...)
#                                     copies the shared libraries that the bundle
#                                     carries into FOLDER (its Contents/Frameworks)
#                                     before TARGET is built, and gives each
#                                     program a run path to it: RELATIVE, from
#                                     the program's folder
#   suite_external(NAME SHARED lib... STATIC archive...)
#                                     an interface library suite_NAME that gives
#                                     a marked program the archives, any other
#                                     target the shared libraries

set(SUITE_SHIPPED "$<BOOL:$<TARGET_PROPERTY:SUITE_SELF_CONTAINED>>")

function(suite_external name)
  cmake_parse_arguments(ARG "" "" "SHARED;STATIC" ${ARGN})
  add_library(suite_${name} INTERFACE)
  foreach(library ${ARG_SHARED})
    target_link_libraries(suite_${name} INTERFACE "$<$<NOT:${SUITE_SHIPPED}>:${library}>")
  endforeach()
  foreach(archive ${ARG_STATIC})
    target_link_libraries(suite_${name} INTERFACE "$<${SUITE_SHIPPED}:${archive}>")
  endforeach()
endfunction()

# A static archive from Debian's -dev package; its absence stops the configuration.
function(suite_find_archive variable file)
  find_library(${variable} NAMES ${file} NO_CACHE REQUIRED)
  set(${variable} ${${variable}} PARENT_SCOPE)
endfunction()

function(suite_self_contained)
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES SUITE_SELF_CONTAINED ON)
    # --as-needed: a library none of whose code the program uses is no need.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
    # The sanitizer runtimes too, so that the checks of the shipped programs
    # hold for the sanitized builds that the tests run (clang links them
    # statically anyway).
    if(SUITE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_link_options(${target} PRIVATE -static-libasan -static-libubsan)
    endif()
    if(SUITE_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_link_options(${target} PRIVATE -static-libtsan)
    endif()
  endforeach()
endfunction()

suite_find_archive(SUITE_CRYPTO_ARCHIVE libcrypto.a)
suite_find_archive(SUITE_ZLIB_ARCHIVE libz.a)
suite_find_archive(SUITE_DEFLATE_ARCHIVE libdeflate.a)
suite_find_archive(SUITE_PUGIXML_ARCHIVE libpugixml.a)
suite_find_archive(SUITE_UUID_ARCHIVE libuuid.a)
suite_find_archive(SUITE_MINIZIP_ARCHIVE libminizip.a)

suite_external(crypto SHARED OpenSSL::Crypto STATIC ${SUITE_CRYPTO_ARCHIVE})
suite_external(zlib SHARED ZLIB::ZLIB STATIC ${SUITE_ZLIB_ARCHIVE})
suite_external(deflate SHARED PkgConfig::LIBDEFLATE STATIC ${SUITE_DEFLATE_ARCHIVE})
suite_external(pugixml SHARED pugixml::pugixml STATIC ${SUITE_PUGIXML_ARCHIVE})
suite_external(uuid SHARED PkgConfig::UUID STATIC ${SUITE_UUID_ARCHIVE})
# The unwinder's archive is not position-independent code, so it cannot be
# linked into the programs; the bundle carries its shared libraries instead.
suite_external(unwind SHARED ${UNWIND_GENERIC_LIBRARY} STATIC ${UNWIND_GENERIC_LIBRARY})
# The extractor's zip reader: only the extractor uses it, so always the archive.
add_library(suite_minizip INTERFACE)
target_link_libraries(suite_minizip INTERFACE ${SUITE_MINIZIP_ARCHIVE} suite_zlib)

# Shared libraries of the bundle's programs that no archive can replace, with
# what they load in turn.
set(SUITE_BUNDLE_FRAMEWORKS libunwind-x86_64.so.8 libunwind.so.8 liblzma.so.5)

function(suite_bundle_frameworks target folder)
  set(copied "")
  foreach(name ${SUITE_BUNDLE_FRAMEWORKS})
    find_library(framework_${name} NAMES ${name} NO_CACHE REQUIRED)
    file(REAL_PATH ${framework_${name}} source)
    add_custom_command(OUTPUT ${folder}/${name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${folder}/${name}
      DEPENDS ${source}
      VERBATIM)
    list(APPEND copied ${folder}/${name})
  endforeach()
  add_custom_target(${target}_frameworks DEPENDS ${copied})
  add_dependencies(${target} ${target}_frameworks)
endfunction()

# An RPATH, not a RUNPATH: it also serves the libraries that the carried
# libraries load themselves.
function(suite_framework_rpath target relative)
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN/${relative}" INSTALL_RPATH "$ORIGIN/${relative}")
  target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
endfunction()
