# The browser libraries of the map and statistics pages, installed by npm
# from package-lock.json (exact versions, integrity hashes) into
# node_modules/, never committed. Configuring installs them when the copy
# there does not match the lock, and configures again when the lock or the
# installed copy changes.
execute_process(
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/setup client-libraries
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  RESULT_VARIABLE VELK_CLIENT_LIBRARIES_RESULT)
if(NOT VELK_CLIENT_LIBRARIES_RESULT EQUAL 0)
  message(FATAL_ERROR "The browser libraries of package-lock.json could not be installed into node_modules/ "
                      "(scripts/setup client-libraries failed).")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json
             ${PROJECT_SOURCE_DIR}/node_modules/.package-lock.json)

# Each file as "<name below /static/>=<installed file>", used as published.
set(VELK_NODE_MODULES ${PROJECT_SOURCE_DIR}/node_modules)
set(VELK_CLIENT_LIBRARY_FILES
  leaflet.js=${VELK_NODE_MODULES}/leaflet/dist/leaflet.js
  leaflet.css=${VELK_NODE_MODULES}/leaflet/dist/leaflet.css
  chart.min.js=${VELK_NODE_MODULES}/chart.js/dist/chart.umd.js)
# The style sheet's layer and marker images, and the marker images that the
# script finds beside them.
foreach(image layers.png layers-2x.png marker-icon.png marker-icon-2x.png marker-shadow.png)
  list(APPEND VELK_CLIENT_LIBRARY_FILES images/${image}=${VELK_NODE_MODULES}/leaflet/dist/images/${image})
endforeach()
