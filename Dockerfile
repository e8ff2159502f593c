# redodod in a container: built on Debian 12 with the project's own `make build`, run on
# debian:12-slim with the shared libraries the executables need and nothing else.
#
#   docker build -t redodod .
#   docker run --rm redodod --host broker.example --stats 10s /usr/share/redodod/plant.toml
#   docker run --rm redodod --check /usr/share/redodod/plant.toml
#   docker run --rm --entrypoint redodod-observe redodod --host broker.example --stats 10s

FROM debian:12 AS build
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make ca-certificates \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
# `make deps` reads its package list from the Makefile: install them in a layer of their own,
# so that a change of the sources rebuilds without downloading them again.
COPY Makefile ./
RUN make deps && rm -rf /var/lib/apt/lists/*
COPY . .
RUN make build

FROM debian:12-slim
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      libdate-tz3 libtomlplusplus3 libprometheus-cpp-core1.0 tzdata \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /src/build/redodod /src/build/redodod-observe /usr/local/bin/
COPY --from=build /src/examples/ /usr/share/redodod/
# No privileges needed: it only opens client sockets (and the metrics port when asked).
USER nobody
ENTRYPOINT ["/usr/local/bin/redodod"]
