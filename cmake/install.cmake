# What `cmake --install` puts under the prefix, and the packages CPack makes of
# it (`cpack --preset package`: a .deb and a .tar.gz in build/packages).
#
#   bin/pm-host, bin/pm-runner, bin/ndi-testsrc
#   <libdir>/pm-ndisource/libtaskndisource.so, libndi-loopback.so
#   share/man/man1/pm-host.1.gz, pm-runner.1.gz, ndi-testsrc.1.gz
#   share/bash-completion/completions/pm-host (pm-runner, ndi-testsrc: links to it)
#   share/lintian/overrides/pm-ndisource
#   share/doc/pm-ndisource/README.md, pm-host.md, LICENSE, copyright,
#     changelog.Debian.gz
#
# The task module loads its runtime from beside itself ($ORIGIN); ndi-testsrc
# links the runtime and finds it through a run path relative to its own
# folder; pm-host finds the runner, the module and the sender relative to its
# own folder (pm-host/locate.h). No path of the build or install machine is
# written into any file, so the tree works wherever it is unpacked.

set(PM_PACKAGE_MAINTAINER "pm-ndisource developers <pm-ndisource@example.org>")

install(TARGETS pm-host pm-runner ndi-testsrc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS taskndisource ndi-loopback
  LIBRARY DESTINATION ${PM_INSTALL_MODULEDIR}
  RUNTIME DESTINATION ${PM_INSTALL_MODULEDIR})
set_target_properties(ndi-testsrc PROPERTIES INSTALL_RPATH "$ORIGIN/${PM_MODULEDIR_FROM_BINDIR}")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/pm-host/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME pm-host.md)

# The package's version and date come from the latest entry of
# packaging/changelog (Debian's changelog format): its upstream part must be
# the project's version, the part after '-' is the Debian revision.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog pm_changelog)
list(GET pm_changelog 0 pm_changelog_top)
if(NOT pm_changelog_top MATCHES "^${PM_PACKAGE_NAME} \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line is not '${PM_PACKAGE_NAME} (VERSION-REVISION) ...': ${pm_changelog_top}")
endif()
set(PM_DEBIAN_REVISION ${CMAKE_MATCH_2})
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: its latest entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
foreach(line IN LISTS pm_changelog)
  if(line MATCHES "^ -- .+  (.+)$")
    set(PM_PACKAGE_DATE "${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()
if(NOT PM_PACKAGE_DATE)
  message(FATAL_ERROR "packaging/changelog: the latest entry has no ' -- NAME <ADDRESS>  DATE' line")
endif()

# Debian's copyright file (machine-readable format) of LICENSE: its copyright
# line, and the licence text after it.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE pm_license)
if(NOT pm_license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE is no longer the MIT licence that cmake/install.cmake writes the copyright file for")
endif()
set(pm_copyright_holder "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" pm_license_text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " pm_license_text "${pm_license_text}")
file(WRITE ${CMAKE_BINARY_DIR}/package/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PM_PACKAGE_NAME}
Upstream-Contact: ${PM_PACKAGE_MAINTAINER}

Files: *
Copyright: ${pm_copyright_holder}
License: Expat
 ${pm_license_text}
")
install(FILES ${CMAKE_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What only a build for this kind of system installs: Debian's changelog,
# the manual pages and the bash completion. pm_package_files builds them.
set(pm_package_files "")
if(NOT WIN32)
  # The changelog, compressed as Debian wants it (gzip -9n: no name, no time).
  set(pm_changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz)
  add_custom_command(OUTPUT ${pm_changelog_gz}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" gzip ${PROJECT_SOURCE_DIR}/packaging/changelog ${pm_changelog_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
  list(APPEND pm_package_files ${pm_changelog_gz})
  install(FILES ${pm_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # A manual page for each program, made by packaging/make-man-page
  # (help2man) from the built program's --help, pm-host's with a section for
  # each of its commands. The defaults that --help shows as this build
  # folder's paths are written as where an installed pm-host looks. Only
  # where the programs run on the build machine: not when cross-compiling,
  # nor under a sanitizer.
  if(NOT CMAKE_CROSSCOMPILING AND NOT PM_SANITIZE AND TARGET taskndisource)
    find_program(PM_HELP2MAN help2man)
    if(PM_HELP2MAN)
      set(pm_programs pm-host pm-runner ndi-testsrc)
      string(REPLACE "-" "\\-" pm_docdir_roff "${CMAKE_INSTALL_DOCDIR}")
      foreach(program IN LISTS pm_programs)
        set(see_also ${pm_programs})
        list(REMOVE_ITEM see_also ${program})
        list(TRANSFORM see_also PREPEND ".BR ")
        list(JOIN see_also " (1),\n" see_also)
        set(include ${CMAKE_BINARY_DIR}/package/${program}.h2m)
        file(WRITE ${include} "[SEE ALSO]
${see_also} (1);
README.md and pm\\-host.md in \\%${pm_docdir_roff} under the install prefix.
")
        set(page ${CMAKE_BINARY_DIR}/package/${program}.1.gz)
        add_custom_command(OUTPUT ${page}
          COMMAND ${PROJECT_SOURCE_DIR}/packaging/make-man-page ${page} $<TARGET_FILE:${program}>
            --replace "$<TARGET_FILE:pm-runner>=pm-runner beside pm-host"
            --replace "$<TARGET_FILE:ndi-testsrc>=ndi-testsrc beside pm-host"
            --replace "$<TARGET_FILE:taskndisource>=${PM_MODULEDIR_FROM_BINDIR}/$<TARGET_FILE_NAME:taskndisource> from pm-host's folder"
            --forbid ${CMAKE_BINARY_DIR} --forbid ${PROJECT_SOURCE_DIR}
            --include ${include} --date "${PM_PACKAGE_DATE}"
          DEPENDS ${program} pm-runner ndi-testsrc taskndisource
            ${PROJECT_SOURCE_DIR}/packaging/make-man-page ${include}
          COMMENT "Manual page ${program}.1.gz"
          VERBATIM)
        list(APPEND pm_package_files ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
      endforeach()
    else()
      message(WARNING "help2man not found: no manual pages (scripts/deps installs it)")
    endif()
  endif()

  # lintian's overrides, each with its reason (packaging/lintian-overrides).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${PM_PACKAGE_NAME})

  # Bash completion (packaging/completion.bash) for the three programs: one
  # file under pm-host's name, the others links to it, as bash-completion
  # loads the file named after the command being completed.
  set(pm_completions ${CMAKE_BINARY_DIR}/package/bash-completion)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/completion.bash ${pm_completions}/pm-host COPYONLY)
  file(CREATE_LINK pm-host ${pm_completions}/pm-runner SYMBOLIC)
  file(CREATE_LINK pm-host ${pm_completions}/ndi-testsrc SYMBOLIC)
  install(FILES ${pm_completions}/pm-host ${pm_completions}/pm-runner ${pm_completions}/ndi-testsrc
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
add_custom_target(pm_package_files ALL DEPENDS ${pm_package_files})

set(CPACK_PACKAGE_NAME ${PM_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The pm-ndisource developers")
set(CPACK_PACKAGE_CONTACT "${PM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NDI source task module, with its runner, reference host and test sender")
set(CPACK_PACKAGE_DESCRIPTION
  "A task module that finds the NDI senders on the network, announces them as
sources and hands their video, audio and metadata to its host through shared
memory. With it come the worker process that loads it (pm-runner), a
reference host (pm-host), a stand-in NDI runtime for one machine and a test
sender (ndi-testsrc); `pm-host demo` runs the whole chain.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PM_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The .deb's dependencies: computed by dpkg-shlibdeps (package dpkg-dev) from
# the libraries the programs link, where it is installed; otherwise the
# packages that hold them on Debian 12 (bookworm).
find_program(PM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.3.1), libstdc++6 (>= 12), libtinyxml2-9 (>= 9.0.0), libuuid1 (>= 2.16), libpng16-16 (>= 1.6.2), libsndfile1 (>= 1.0.20)")
endif()
include(CPack)
