<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TavroTest</name>
    <message><source>&amp;Device</source><translation>设备(&amp;D)</translation></message>
    <message><source>&amp;Connect</source><translation>连接(&amp;C)</translation></message>
    <message><source>&amp;Diconnect</source><translation>断开(&amp;D)</translation></message>
    <message><source>tavro Sdk init failed</source><translation>tavro SDK 初始化失败</translation></message>
    <message><source>loading</source><translation>加载中</translation></message>
    <message><source>Retry</source><translation>重试</translation></message>
    <message><source>Not found device</source><translation>未找到设备</translation></message>
    <message><source>Not found devcie</source><translation>设备已断开</translation></message>
</context>
<context>
    <name>LoadingChaseWidget</name>
    <message><source>Cancel</source><translation>取消</translation></message>
</context>
<context>
    <name>LoadingChaseDialog</name>
    <message><source>&amp;Close</source><translation>关闭(&amp;C)</translation></message>
    <message><source>Press again to close this dialog box!</source><translation>再按一次关闭此对话框！</translation></message>
</context>
<context>
    <name>MessageChaseWidget</name>
    <message><source>&amp;Return</source><translation>返回(&amp;R)</translation></message>
</context>
<context>
    <name>TavroDeviceWidget</name>
    <message><source>Not found device</source><translation>未找到设备</translation></message>
    <message><source>DeviceOffline</source><translation>设备已离线</translation></message>
    <message><source>Evaluate</source><translation>评价</translation></message>
    <message><source>Message</source><translation>消息</translation></message>
    <message><source>Sign</source><translation>签名</translation></message>
    <message><source>Ad</source><translation>广告</translation></message>
    <message><source>Input</source><translation>输入</translation></message>
    <message><source>Setting</source><translation>设置</translation></message>
    <message><source>Resurce</source><translation>资源</translation></message>
</context>
<context>
    <name>TavroDeviceInfo</name>
    <message><source>ProduceModel</source><translation>产品型号</translation></message>
    <message><source>FirmwareVersion</source><translation>固件版本</translation></message>
    <message><source>SerialNumber</source><translation>序列号</translation></message>
    <message><source>ProduceTime</source><translation>生产时间</translation></message>
    <message><source>ScreenWidth</source><translation>屏幕宽度</translation></message>
    <message><source>ScreenHeight</source><translation>屏幕高度</translation></message>
</context>
</TS>
