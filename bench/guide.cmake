# The guide's session start and search run the application's own units over the components.
target_link_libraries(bench_guide PRIVATE kelvane_app vellum_components)
