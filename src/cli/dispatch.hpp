// Selects the handler for the command word (argument 1) of the argument list.
#pragma once

namespace relay::cli {

// The exit status when the handler returns; some handlers end the process themselves.
int dispatch();

}  // namespace relay::cli
