# What every package carries for its user: the program, and README.md down
# to its build and test sections, since someone holding a package needs how
# to install, check, use and remove it, not how to build it from a clone.
# Made again at each configure that follows an edit of README.md.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## Build and run\n" end)
if(end LESS 0)
    message(FATAL_ERROR "README.md has no '## Build and run' heading, where its part for users ends")
endif()
string(SUBSTRING "${readme}" 0 ${end} readme)
string(APPEND readme "\n")
# The marks that name the test running a block or a command are the
# suite's, not the user's: a fence keeps its language word alone, and a
# command in a sentence loses the comment beside it.
string(REGEX REPLACE "(\n```[a-z]*) tested-by=[^\n]*" "\\1" readme "${readme}")
string(REGEX REPLACE "<!-- tested-by=[^>]* -->" "" readme "${readme}")

if(WIN32)
    # Unpacked and run where it lies: the program at the top of the folder,
    # and text files that Windows opens with Notepad, which on Windows 7
    # wants CR LF line ends.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
    string(REPLACE "\n" "\r\n" readme "${readme}")
    string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
    file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme}")
    file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${licence_text}")
    install(TARGETS heartbeat RUNTIME DESTINATION . COMPONENT program)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT docs)
else()
    install(TARGETS heartbeat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    file(WRITE ${PROJECT_BINARY_DIR}/README.md "${readme}")
    install(FILES ${PROJECT_BINARY_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
endif()
