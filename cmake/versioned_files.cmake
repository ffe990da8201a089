# The files that name the version, each made from its .in at every
# configure with PROJECT_VERSION, from project() in CMakeLists.txt: the one
# place the version is written, so that a new version is one edit there
# (and debian/changelog's entry, held to it by machinery/version.py's
# version_failures). Each is made at the top of the build folder under its
# own name without .in; the packages ship it from there, never from the
# sources. Another file that names the version joins the list, and an
# install line below if it ships; tests/shipped/test_one_version.py bumps the
# version in a copy of the sources and finds every shipped file changed.
set(heartbeat_versioned_files
    packaging/heartbeat.manifest.in # the Windows program's manifest
    packaging/heartbeat.rc.in # and its version information
    packaging/kubernetes/heartbeat.yaml.in # the Kubernetes example
    packaging/compose/compose.yaml.in # the Compose example
    docs/heartbeat.1.in) # the manual page, whose footer names the release
foreach(file IN LISTS heartbeat_versioned_files)
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    configure_file(${file} ${PROJECT_BINARY_DIR}/${name} @ONLY)
endforeach()

# The manual page and the Kubernetes and Compose examples go in every
# package for Linux, Debian's included: the tarball puts the examples beside
# the README, which tells how to run them; Debian's package in its examples folder
# (HEARTBEAT_EXAMPLESDIR, debian/rules).
if(NOT WIN32)
    include(GNUInstallDirs)
    set(HEARTBEAT_EXAMPLESDIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING "Where the Kubernetes and Compose examples are installed")
    install(FILES ${PROJECT_BINARY_DIR}/heartbeat.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docs)
    install(FILES ${PROJECT_BINARY_DIR}/heartbeat.yaml ${PROJECT_BINARY_DIR}/compose.yaml
        DESTINATION ${HEARTBEAT_EXAMPLESDIR} COMPONENT docs)
endif()
