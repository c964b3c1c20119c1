# Asio is most of the parse time of the units that include it: a target with
# several such units parses it once, as a precompiled header. GCC 12 now and
# then crashes while saving such a header ("internal compiler error: in
# gt_pch_save"), so there it is off unless asked for.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(relay_precompile_default OFF)
else()
  set(relay_precompile_default ON)
endif()
option(RELAY_PRECOMPILE_ASIO "Precompile the Asio header in targets with many units using it"
       ${relay_precompile_default})

function(relay_precompile_asio target)
  if(RELAY_PRECOMPILE_ASIO)
    target_precompile_headers(${target} PRIVATE <boost/asio.hpp>)
  endif()
endfunction()
