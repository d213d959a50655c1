# The session starts run the application's own shelf and session units over the components.
target_link_libraries(bench_bookchange PRIVATE kelvane_app vellum_components)
