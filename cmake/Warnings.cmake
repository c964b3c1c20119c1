# Warning flags shared by every target of the project.
add_library(relay_warnings INTERFACE)
target_compile_options(relay_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(RELAY_WERROR)
  target_compile_options(relay_warnings INTERFACE -Werror)
endif()
