# What every package carries for its user: the program, README.md down
# to its build and test sections, since someone holding a package needs how
# to install, check, use and remove it, not how to build it from a clone,
# and beside it the documents it leaves its reference to (USER_DOCS).
# Made again at each configure that follows an edit of one of them.
set(USER_DOCS containers service clock)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## Build and run\n" end)
if(end LESS 0)
    message(FATAL_ERROR "README.md has no '## Build and run' heading, where its part for users ends")
endif()
string(SUBSTRING "${readme}" 0 ${end} readme)
string(APPEND readme "\n")
# Beside the README in a package, a document is a file of its folder: the
# README's links to docs/NAME.md and theirs to ../README.md lead there, to
# the names that package gives them (NAME.txt in the Windows zip).
if(WIN32)
    set(doc_suffix .txt)
else()
    set(doc_suffix .md)
endif()
set(user_docs README${doc_suffix})
foreach(doc ${USER_DOCS})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS docs/${doc}.md)
    file(READ ${PROJECT_SOURCE_DIR}/docs/${doc}.md text)
    string(REPLACE "](../README.md" "](README${doc_suffix}" text "${text}")
    string(REPLACE "](docs/${doc}.md" "](${doc}${doc_suffix}" readme "${readme}")
    set(user_doc_${doc} "${text}")
    list(APPEND user_docs ${doc}${doc_suffix})
endforeach()
# The marks that name the test running a block are the suite's, not the
# user's: a fence keeps its language word alone.
macro(user_doc_clean var)
    string(REGEX REPLACE "(\n```[a-z]*) tested-by=[^\n]*" "\\1" ${var} "${${var}}")
    if(WIN32)
        # Text files that Windows opens with Notepad, which on Windows 7
        # wants CR LF line ends.
        string(REPLACE "\n" "\r\n" ${var} "${${var}}")
    endif()
endmacro()
user_doc_clean(readme)
file(WRITE ${PROJECT_BINARY_DIR}/README${doc_suffix} "${readme}")
foreach(doc ${USER_DOCS})
    user_doc_clean(user_doc_${doc})
    file(WRITE ${PROJECT_BINARY_DIR}/${doc}${doc_suffix} "${user_doc_${doc}}")
endforeach()
list(TRANSFORM user_docs PREPEND ${PROJECT_BINARY_DIR}/)

if(WIN32)
    # Unpacked and run where it lies: the program at the top of the folder.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
    string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
    file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${licence_text}")
    install(TARGETS heartbeat RUNTIME DESTINATION . COMPONENT program)
    install(FILES ${user_docs} ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT docs)
else()
    install(TARGETS heartbeat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    install(FILES ${user_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
endif()
