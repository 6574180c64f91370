# The two page scripts of the desktop model channel, compiled into rivuzov_app.
velk_embed(rivuzov_app rivuzov_cloud_model FILES
  ${CMAKE_CURRENT_LIST_DIR}/abort_signal_any.js
  ${CMAKE_CURRENT_LIST_DIR}/model_channel.js)
