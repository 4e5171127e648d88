# The layers of the program, lowest first; modules of one entry share a
# layer. A module includes only modules of layers below its own, plus what
# its own folder holds (the base sublayers count as parts of base). Which
# modules a module may include is what its CMakeLists.txt declares; this
# table only orders them. The libraries under libs/ depend on nothing under
# src/, so they sit under everything: the header-only leaf helpers, then the
# rule language (torvane). Merkle hashing gets a layer of its own because
# the scanner hashes the pages it reads, and so do the checks of `check`,
# which reason over the vault's rule blocks.
set(SKAV_LAYERS
  "leaf"
  "torvane"
  "base"
  "types"
  "config markdown crdt"
  "merkle"
  "scanner search_index watch http"
  "graph drift search history template tui"
  "reason hooks render theme"
  "check acl"
  "vault user"
  "query engine collab"
  "site"
  "cap web mcp view"
  "main")

# Inside a module its folders are layered too, lowest first: a file of one
# folder includes nothing from a higher folder of its module. A file at the
# module's top joins by its stem: web's state, clock, route set and API
# records lie under every folder, the app that lists the routes, the
# server that runs it and the setup that starts it over them all. In web, a service never includes a
# layer, a page or a route.
set(SKAV_FOLDER_LAYERED web)
set(SKAV_FOLDER_LAYERS_web
  "app_state clock route_set api status"
  "services"
  "layers"
  "pages"
  "routes"
  "app server setup")

# Names the files of a layered folder never use, each entry "module folder
# name...": a web service takes and returns plain values, and the route
# reads what it needs of the request.
set(SKAV_FOLDER_SHUNS
  "web services http::Request")
