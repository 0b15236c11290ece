#pragma once

// The user messages between a view and its page in the web process
// (bridge.cpp, bridge_extension.cpp).
namespace nelvo::shell::gtk {

// Page to view: a page's call as JSON text; the reply is the answer's JSON text.
inline constexpr const char* kPageCall = "orlendo.call";
// View to page: a script, the body of an async function; the reply is
// (true, its value as JSON text) or (false, the error).
inline constexpr const char* kPageRun = "orlendo.run";
// View to page: a script to run, unanswered (the pages' events).
inline constexpr const char* kPageEval = "orlendo.eval";
// The function the web process gives our pages' main frame for their calls.
inline constexpr const char* kPagePost = "__orlendo_post";
// The folder beside the program that holds the web process module, and nothing else.
inline constexpr const char* kExtensionFolder = "web-extensions";

}  // namespace nelvo::shell::gtk
