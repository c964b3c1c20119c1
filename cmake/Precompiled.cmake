# Asio is most of the parse time of the units that include it: a target with
# several such units parses it once, as a precompiled header.
option(RELAY_PRECOMPILE_ASIO "Precompile the Asio header in targets with many units using it" ON)

function(relay_precompile_asio target)
  if(RELAY_PRECOMPILE_ASIO)
    target_precompile_headers(${target} PRIVATE <boost/asio.hpp>)
  endif()
endfunction()
