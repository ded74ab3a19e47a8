# cmake -DIN=page.html -DOUT=page_html.cpp -DNAME=kPageTemplate -P embed.cmake
# Writes a C++ source that defines kelpwave::devapi::NAME as the file's text.
file(READ ${IN} content)
string(FIND "${content}" ")kwpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's end marker )kwpage\"")
endif()
file(WRITE ${OUT} "// Generated from ${IN} at build time.\n#include <string_view>\n\n"
     "namespace kelpwave::devapi {\nextern const std::string_view ${NAME};\n"
     "const std::string_view ${NAME} = R\"kwpage(${content})kwpage\";\n}\n")
