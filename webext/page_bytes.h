#pragma once
// The bytes of the program's binary replies, handed to our own pages: the
// page's function __vornelicReplyBytes(token, resolve, reject) asks the program
// for the token's bytes and resolves with a Uint8Array read in one go from the
// sealed memory file it receives: nothing goes byte by byte.
#include <webkit2/webkit-web-extension.h>

namespace vornelic::webext {

// Defines the function in the main frame of every page of our own origin.
void offer_reply_bytes(WebKitWebExtension* extension);

}  // namespace vornelic::webext
