# A stand-in for the SDK's cmake.mk: the same configure options, Ninja, and
# PKG_INSTALL, so that "ninja install" into PKG_INSTALL_DIR is part of the
# build. The libraries come from $(STAGING_DIR)/usr (the test sets
# PKG_CONFIG_LIBDIR to its pkgconfig directory, as the SDK does).
PKG_INSTALL:=1
CMAKE_SOURCE_DIR=$(PKG_BUILD_DIR)$(if $(CMAKE_SOURCE_SUBDIR),/$(CMAKE_SOURCE_SUBDIR))
CMAKE_BINARY_DIR=$(PKG_BUILD_DIR)$(if $(CMAKE_BINARY_SUBDIR),/$(CMAKE_BINARY_SUBDIR))
SDK_JOBS?=2

define Build/Configure
	cmake -G Ninja -S $(CMAKE_SOURCE_DIR) -B $(CMAKE_BINARY_DIR) \
		-DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_BUILD_TYPE=Release \
		-DBUILD_TESTING=OFF \
		-DCMAKE_PREFIX_PATH=$(STAGING_DIR)/usr \
		-DCMAKE_SKIP_RPATH=TRUE \
		$(CMAKE_OPTIONS)
endef

define Build/Compile
	ninja -j $(SDK_JOBS) -C $(CMAKE_BINARY_DIR)
endef

define Build/Install
	DESTDIR=$(PKG_INSTALL_DIR) ninja -C $(CMAKE_BINARY_DIR) install
endef
