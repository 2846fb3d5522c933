#pragma once
// The folders the engine keeps the application's own pages' data in.

namespace velorn::shell {

// The engine keeps what the pages of the shared context store (local storage, databases, the HTTP
// cache of what they fetched) in "<data home>/<program>" and "<cache home>/<program>", and makes
// them open to every user. Both are made this user's alone before the engine first writes there, and
// one an earlier run left open is narrowed; a link or another user's folder in their place is left
// alone. GTK initialised (the program's name is set).
void make_web_data_folders_private();

}  // namespace velorn::shell
