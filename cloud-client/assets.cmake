# The connection page (stored Brotli-compressed) and the application
# configuration with the tray icon, compiled into rivuzov_app.
velk_embed(rivuzov_app rivuzov_frontend BROTLI FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/frontend/index.html
  ${CMAKE_CURRENT_SOURCE_DIR}/frontend/assets/index--5HcYnqA.js
  ${CMAKE_CURRENT_SOURCE_DIR}/frontend/assets/index-BgMvUImq.css
  ${CMAKE_CURRENT_SOURCE_DIR}/frontend/error-mascot.svg)
velk_embed(rivuzov_app rivuzov_config FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/icons/app-config.json
  ${CMAKE_CURRENT_SOURCE_DIR}/icons/tray-template.rgba)
include(${CMAKE_CURRENT_SOURCE_DIR}/src/cloud_model/assets.cmake)

# Each module may embed files of its own.
foreach(module cloud_model desktop_model_auth cloud_updates)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src/${module}/assets.cmake)
    include(${CMAKE_CURRENT_SOURCE_DIR}/src/${module}/assets.cmake)
  endif()
endforeach()
